// The page view of each sidebar entry. Each page is a chunk of its own: the window's first paint
// waits for none of them but the one it shows, and prefetchPages() fetches the others right after,
// so that a first visit waits for no fetch either.
import { defineAsyncComponent } from 'vue'

const LOADERS = {
  dictionary: () => import('./dictionary/DictionaryPage.vue'),
  transcribe: () => import('./transcribe/MediaTranscribe.vue'),
  ai: () => import('./ai/AIPage.vue'),
  system: () => import('./system/SystemSettings.vue'),
  account: () => import('./account/MyAccount.vue'),
  stats: () => import('./stats/UsageStats.vue'),
  faq: () => import('./about/FAQ.vue'),
  about: () => import('./about/AboutSettings.vue'),
}

export const PAGES = Object.fromEntries(Object.entries(LOADERS).map(([id, load]) => [id, defineAsyncComponent(load)]))

// Fetches (and evaluates) every page's code; a failure shows when the page itself is opened.
export function prefetchPages() {
  return Promise.all(Object.values(LOADERS).map((load) => load().catch(() => null)))
}

// Pages that fill the area with their own two-pane layout get no margin.
export const FULL_BLEED_PAGES = new Set(['dictionary', 'ai'])
