// The page view of each sidebar entry. Pages not built yet show a placeholder.
import PendingPage from './PendingPage.vue'
import SystemSettings from './system/SystemSettings.vue'
import MyAccount from './account/MyAccount.vue'

export const PAGES = {
  dictionary: PendingPage,
  transcribe: PendingPage,
  ai: PendingPage,
  system: SystemSettings,
  account: MyAccount,
  stats: PendingPage,
  faq: PendingPage,
  about: PendingPage,
}

// Pages that fill the area with their own two-pane layout get no margin.
export const FULL_BLEED_PAGES = new Set(['dictionary', 'ai'])
