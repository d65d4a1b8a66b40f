// One toast line per document, shared by all its views; a new toast replaces the shown one.
import { reactive } from 'vue'

export const toastState = reactive({ visible: false, message: '', type: 'info' })

let hideTimer = null

function cancelTimer() {
  if (hideTimer !== null) {
    clearTimeout(hideTimer)
    hideTimer = null
  }
}

export function showToast(message, type = 'info', duration = 3000) {
  cancelTimer()
  toastState.message = message
  toastState.type = type
  toastState.visible = true
  hideTimer = setTimeout(() => {
    hideTimer = null
    toastState.visible = false
  }, duration)
}

export function hideToast() {
  cancelTimer()
  toastState.visible = false
}

export function useToast() {
  return { toastState, showToast, hideToast }
}
