// Opens an outside link with the system's default handler; when that fails, in a new browsing
// context of the web view.
export async function openExternal(url) {
  try {
    const { open } = await import('../shell/opener.js')
    await open(url)
  } catch (e) {
    console.error('[openExternal] failed to open', url, e)
    window.open(url, '_blank', 'noopener')
  }
}
