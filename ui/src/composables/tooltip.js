// Tooltips drawn by the page: `v-tip="text"` (`v-tip.label` also names the element for assistive
// technology). The web view's own tooltips (title attributes) stay on screen when their element
// goes away under a still pointer, until the pointer moves again; this one goes with its element.
// One tooltip at a time, kept inside the window, shown after a short hover or on keyboard focus.
const SHOW_AFTER_MS = 500
const GAP = 6
const MARGIN = 4

let box = null
let owner = null
let timer = null

function tooltipBox() {
  if (box && box.isConnected) return box
  box = document.createElement('div')
  box.className = 'app-tooltip'
  box.setAttribute('role', 'tooltip')
  document.body.appendChild(box)
  return box
}

function place(el) {
  const b = tooltipBox()
  b.textContent = el.dataset.tip
  b.style.left = '0px'
  b.style.top = '0px'
  b.style.maxWidth = `${Math.max(40, window.innerWidth - 2 * MARGIN)}px`
  b.classList.add('shown')
  const r = el.getBoundingClientRect()
  const t = b.getBoundingClientRect()
  let top = r.bottom + GAP
  if (top + t.height > window.innerHeight - MARGIN) top = Math.max(MARGIN, r.top - GAP - t.height)
  const left = Math.min(Math.max(MARGIN, r.left + r.width / 2 - t.width / 2), window.innerWidth - MARGIN - t.width)
  b.style.left = `${Math.max(MARGIN, left)}px`
  b.style.top = `${top}px`
}

function show(el) {
  clearTimeout(timer)
  timer = null
  if (!el.isConnected || !el.dataset.tip) return
  owner = el
  place(el)
}

export function hideTooltip(el) {
  if (el && owner !== el) return
  clearTimeout(timer)
  timer = null
  owner = null
  if (box) box.classList.remove('shown')
}

function setText(el, binding) {
  const text = binding.value == null ? '' : String(binding.value)
  el.dataset.tip = text
  if (binding.modifiers.label) {
    if (text) el.setAttribute('aria-label', text)
    else el.removeAttribute('aria-label')
  }
  if (owner === el) {
    if (text) place(el)
    else hideTooltip(el)
  }
}

export const vTip = {
  mounted(el, binding) {
    setText(el, binding)
    el._tip = {
      enter: () => {
        clearTimeout(timer)
        timer = setTimeout(() => show(el), SHOW_AFTER_MS)
      },
      leave: () => hideTooltip(el),
      focus: () => {
        if (el.matches(':focus-visible')) show(el)
      },
    }
    el.addEventListener('mouseenter', el._tip.enter)
    el.addEventListener('mouseleave', el._tip.leave)
    el.addEventListener('mousedown', el._tip.leave)
    el.addEventListener('focus', el._tip.focus)
    el.addEventListener('blur', el._tip.leave)
  },
  updated(el, binding) {
    setText(el, binding)
  },
  beforeUnmount(el) {
    // A hover still waiting finds the element gone and shows nothing.
    hideTooltip(el)
    el.removeEventListener('mouseenter', el._tip.enter)
    el.removeEventListener('mouseleave', el._tip.leave)
    el.removeEventListener('mousedown', el._tip.leave)
    el.removeEventListener('focus', el._tip.focus)
    el.removeEventListener('blur', el._tip.leave)
  },
}
