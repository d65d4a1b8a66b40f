// The settings window's navigation: its entries, the routes that steering events resolve to, and
// the check of an open-advanced request. Pure; the frame (Settings.vue) holds the state.

// Page entries in sidebar order: id, label key, icon.
export const PRIMARY_ENTRIES = [
  { id: 'dictionary', labelKey: 'tabs.dictionary_root', icon: 'fa-book' },
  { id: 'transcribe', labelKey: 'tabs.transcribe', icon: 'fa-file-audio' },
  { id: 'ai', labelKey: 'tabs.ai', icon: 'fa-robot' },
  { id: 'system', labelKey: 'tabs.system', icon: 'fa-sliders' },
  { id: 'account', labelKey: 'tabs.account', icon: 'fa-user' },
  { id: 'stats', labelKey: 'tabs.stats', icon: 'fa-chart-column' },
  { id: 'faq', labelKey: 'tabs.faq', icon: 'fa-circle-question' },
  { id: 'about', labelKey: 'tabs.about', icon: 'fa-circle-info' },
]

export const DEFAULT_DICTIONARY_SECONDARY = 'replace_dictionary'
export const DEFAULT_AI_SECONDARY = 'prompt_management'
export const ADVANCED_SOURCE = 'widget_manual_download'

// Sidebar entries with their translated labels; only `about` carries the update dot.
export function buildNavItems(t, hasUpdate) {
  return PRIMARY_ENTRIES.map((e) => ({
    id: e.id,
    label: t(e.labelKey),
    icon: e.icon,
    badgeDot: e.id === 'about' ? Boolean(hasUpdate) : false,
  }))
}

const ROUTES = {
  dictionary: { primary: 'dictionary', secondary: { dictionary: 'replace_dictionary' } },
  hotword: { primary: 'dictionary', secondary: { dictionary: 'proper_nouns' } },
  ai: { primary: 'ai', secondary: { ai: 'prompt_management' } },
  transcribe: { primary: 'transcribe' },
  system: { primary: 'system' },
  account: { primary: 'account' },
  stats: { primary: 'stats' },
  faq: { primary: 'faq' },
  about: { primary: 'about' },
}

// The route of a "switch-settings-tab" payload; anything unknown goes to the dictionary page.
export function resolveTabRoute(name) {
  if (typeof name === 'string' && Object.hasOwn(ROUTES, name)) return structuredClone(ROUTES[name])
  console.warn('[Settings] 未知 switch-settings-tab payload，回退默认页:', name)
  return structuredClone(ROUTES.dictionary)
}

// The page id a selection ends on: null for an empty id (nothing happens), the first entry for
// an id without an entry.
export function resolvePrimary(id, items = PRIMARY_ENTRIES) {
  if (!id) return null
  return items.some((e) => e.id === id) ? id : items[0].id
}

// The request id of a valid "open-system-advanced-settings" payload, else null (with a warning).
export function validateAdvancedRequest(payload) {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) {
    console.warn('[Settings] open-system-advanced-settings payload 非法:', payload)
    return null
  }
  const { source, requestId, ts } = payload
  if (source !== ADVANCED_SOURCE || typeof requestId !== 'string' || requestId === '' || typeof ts !== 'number') {
    console.warn('[Settings] open-system-advanced-settings payload 字段非法:', payload)
    return null
  }
  return requestId
}
