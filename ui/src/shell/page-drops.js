// File drops seen by the page itself. The web view hands a drop of files from the desktop to the
// page as an HTML drop whose "text/uri-list" names the files as file:// URIs; these turn into the
// same {type, paths} payloads as the shell's drop event.

// Local paths of the file:// URIs of a text/uri-list (comment lines and other schemes skipped).
export function pathsFromUriList(text) {
  const paths = []
  for (const line of String(text ?? '').split(/\r?\n/)) {
    const item = line.trim()
    if (item === '' || item.startsWith('#')) continue
    let url
    try {
      url = new URL(item)
    } catch {
      continue
    }
    if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) continue
    try {
      paths.push(decodeURIComponent(url.pathname))
    } catch {
      // A malformed escape names no file.
    }
  }
  return paths
}

const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).some((t) => t === 'Files' || t === 'text/uri-list')

// Follows drags over the document; returns the function that stops following.
export function followPageDrops(handler, target = document) {
  const over = (event) => {
    if (!carriesFiles(event)) return
    event.preventDefault()
    handler({ type: 'over', paths: [] })
  }
  const leave = (event) => {
    // Only leaving the window counts, not moving between its elements.
    if (event.relatedTarget == null) handler({ type: 'leave', paths: [] })
  }
  const drop = (event) => {
    if (!carriesFiles(event)) return
    event.preventDefault()
    handler({ type: 'drop', paths: pathsFromUriList(event.dataTransfer.getData('text/uri-list')) })
  }
  target.addEventListener('dragover', over)
  target.addEventListener('dragleave', leave)
  target.addEventListener('drop', drop)
  return () => {
    target.removeEventListener('dragover', over)
    target.removeEventListener('dragleave', leave)
    target.removeEventListener('drop', drop)
  }
}
