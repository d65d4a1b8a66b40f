// HTML that comes from outside (an AI summary's Markdown, release notes) goes through DOMPurify
// before any view puts it into the page.
import DOMPurify from 'dompurify'

const OPTIONS = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
}

const INLINE_SOURCE = /^data:image\/(?:png|gif|jpeg|webp);/i

let hooked = false

function ensureHooks() {
  if (hooked) return
  hooked = true
  // Links leave the page: never as a same-context navigation, never with access to the opener.
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank')
      node.setAttribute('rel', 'noopener noreferrer')
    }
    // Showing a text never contacts a host: only images the text carries inline are kept.
    for (const name of ['src', 'srcset', 'poster']) {
      const value = node.getAttribute(name)
      if (value !== null && (name !== 'src' || !INLINE_SOURCE.test(value.trim()))) node.removeAttribute(name)
    }
  })
}

export function sanitizeHtml(html) {
  ensureHooks()
  return DOMPurify.sanitize(String(html ?? ''), OPTIONS)
}
