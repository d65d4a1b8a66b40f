// Pure checks of the provider form.

// A base URL the native side can post to: http or https, with a host, nothing blank inside.
export function validBaseUrl(text) {
  const value = String(text ?? '').trim()
  if (value === '' || /\s/.test(value)) return false
  let url
  try {
    url = new URL(value)
  } catch {
    return false
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== ''
}
