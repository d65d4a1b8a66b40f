// The page view of each sidebar entry.
import PendingPage from './PendingPage.vue'
import DictionaryPage from './dictionary/DictionaryPage.vue'
import MediaTranscribe from './transcribe/MediaTranscribe.vue'
import AIPage from './ai/AIPage.vue'
import UsageStats from './stats/UsageStats.vue'
import FAQ from './about/FAQ.vue'
import AboutSettings from './about/AboutSettings.vue'

export const PAGES = {
  dictionary: DictionaryPage,
  transcribe: MediaTranscribe,
  ai: AIPage,
  system: PendingPage,
  account: PendingPage,
  stats: UsageStats,
  faq: FAQ,
  about: AboutSettings,
}

// Pages that fill the area with their own two-pane layout get no margin.
export const FULL_BLEED_PAGES = new Set(['dictionary', 'ai'])
