// The page view of each sidebar entry.
import DictionaryPage from './dictionary/DictionaryPage.vue'
import MediaTranscribe from './transcribe/MediaTranscribe.vue'
import AIPage from './ai/AIPage.vue'
import SystemSettings from './system/SystemSettings.vue'
import MyAccount from './account/MyAccount.vue'
import UsageStats from './stats/UsageStats.vue'
import FAQ from './about/FAQ.vue'
import AboutSettings from './about/AboutSettings.vue'

export const PAGES = {
  dictionary: DictionaryPage,
  transcribe: MediaTranscribe,
  ai: AIPage,
  system: SystemSettings,
  account: MyAccount,
  stats: UsageStats,
  faq: FAQ,
  about: AboutSettings,
}

// Pages that fill the area with their own two-pane layout get no margin.
export const FULL_BLEED_PAGES = new Set(['dictionary', 'ai'])
