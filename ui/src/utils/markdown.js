// Markdown from a language model (an AI summary) as HTML that is safe to put into the page:
// parsed by marked (GitHub-flavoured, single line breaks kept as soft breaks), then everything
// active removed by DOMPurify.
import { Marked } from 'marked'
import { sanitizeHtml } from './sanitize.js'

const parser = new Marked({ gfm: true, breaks: false, async: false })

// Safe HTML of `markdown`, or null when it cannot be rendered (the caller shows the raw text).
export function renderMarkdown(markdown) {
  try {
    return sanitizeHtml(parser.parse(String(markdown ?? '')))
  } catch (e) {
    console.error('[markdown] render failed:', e)
    return null
  }
}
