// View of a document opened in a plain browser (no shell): ?window=widget|settings|onboarding.
const ROUTABLE = ['widget', 'settings', 'onboarding']

export function windowFromQuery(location = typeof window !== 'undefined' ? window.location : undefined) {
  if (!location) return 'settings'
  const value = new URLSearchParams(location.search || '').get('window')
  return ROUTABLE.includes(value) ? value : 'settings'
}
