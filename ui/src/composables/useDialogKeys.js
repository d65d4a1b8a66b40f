// Keyboard behaviour of a modal dialog: focus moves into it when it opens and stays inside (Tab and
// Shift+Tab cycle through its controls), Escape closes it, Enter in a one-line field submits it, and
// focus goes back to the control that opened it when it closes.
import { nextTick, onBeforeUnmount, watch } from 'vue'

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

// Open dialogs, innermost last: only the innermost one answers the keyboard.
const stack = []

// The control that had the focus last: an opener that disabled itself while it worked (the share
// button while it draws its image) has lost the focus by the time its dialog opens.
let lastFocused = null
if (typeof document !== 'undefined') {
  document.addEventListener(
    'focusin',
    (e) => {
      if (e.target instanceof HTMLElement && e.target !== document.body) lastFocused = e.target
    },
    true,
  )
}

export function focusableIn(root) {
  if (!root) return []
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => {
    if (el.closest('[inert]')) return false
    const style = getComputedStyle(el)
    return style.visibility !== 'hidden' && style.display !== 'none' && el.getClientRects().length > 0
  })
}

// Where focus starts: a control marked [autofocus], else the first field, else the first control
// of the footer (the dialog's main action), else the first control at all.
export function initialFocus(root) {
  const all = focusableIn(root)
  return (
    all.find((el) => el.hasAttribute('autofocus')) ??
    all.find((el) => el.matches('input, select, textarea')) ??
    all.find((el) => el.closest('[data-dialog-footer]')) ??
    all[0] ??
    null
  )
}

// Enter submits from a one-line field; a text area, a button or a select keep the key's own meaning.
export function submitsOnEnter(event) {
  if (event.key !== 'Enter' || event.isComposing || event.shiftKey || event.altKey || event.ctrlKey || event.metaKey)
    return false
  const el = event.target
  if (!el || el.tagName !== 'INPUT') return false
  return !['button', 'checkbox', 'radio', 'file', 'submit', 'reset'].includes(el.type)
}

// `box()` gives the dialog's element; `open` is a ref or getter of its visibility. `close()` and
// `submit()` are the owner's (submit may be missing).
export function useDialogKeys({ box, open, close, submit }) {
  let opener = null
  const entry = { onKey }

  function onKey(event) {
    if (stack[stack.length - 1] !== entry) return
    const root = box()
    if (!root) return
    if (event.key === 'Escape') {
      event.preventDefault()
      event.stopPropagation()
      close()
      return
    }
    if (event.key === 'Tab') {
      const all = focusableIn(root)
      if (all.length === 0) {
        event.preventDefault()
        root.focus()
        return
      }
      const first = all[0]
      const last = all[all.length - 1]
      const inside = root.contains(document.activeElement)
      if (event.shiftKey && (document.activeElement === first || !inside)) {
        event.preventDefault()
        last.focus()
      } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
        event.preventDefault()
        first.focus()
      }
      return
    }
    if (submit && root.contains(event.target) && submitsOnEnter(event)) {
      event.preventDefault()
      submit()
    }
  }

  // Focus that leaves the dialog (a click on the page behind cannot happen, but a script's focus
  // can) is brought back.
  function onFocusIn(event) {
    if (stack[stack.length - 1] !== entry) return
    const root = box()
    if (root && !root.contains(event.target)) (initialFocus(root) ?? root).focus()
  }

  async function activate() {
    const active = document.activeElement
    opener = active instanceof HTMLElement && active !== document.body ? active : lastFocused
    stack.push(entry)
    document.addEventListener('keydown', onKey, true)
    document.addEventListener('focusin', onFocusIn, true)
    await nextTick()
    const root = box()
    if (root) (initialFocus(root) ?? root).focus()
  }

  function deactivate() {
    const at = stack.indexOf(entry)
    if (at < 0) return
    stack.splice(at, 1)
    document.removeEventListener('keydown', onKey, true)
    document.removeEventListener('focusin', onFocusIn, true)
    const back = opener
    opener = null
    if (back && back.isConnected) back.focus()
  }

  watch(
    typeof open === 'function' ? open : () => open.value,
    (isOpen) => (isOpen ? activate() : deactivate()),
    { immediate: true },
  )
  onBeforeUnmount(deactivate)
}

// Tab past the page's last control comes back to its first, and Shift+Tab before the first goes to
// the last: a window holds nothing but its page, and the web view would pass the focus out of the
// page to stops nobody can see. An open dialog keeps its own cycle (it answers first).
export function wrapPageFocus(doc = document) {
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return
    const all = focusableIn(doc.body)
    if (all.length === 0) return
    const at = all.indexOf(doc.activeElement)
    const to = event.shiftKey ? (at <= 0 ? all[all.length - 1] : null) : at < 0 || at === all.length - 1 ? all[0] : null
    if (!to) return
    event.preventDefault()
    to.focus()
  })
}
