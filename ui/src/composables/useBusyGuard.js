// One run of an action at a time: while a dialog's main action is in flight, a second submit (a
// double click, Enter and then a click) does nothing, so one command goes out, not two.
import { ref } from 'vue'

// `busy` is up while an action runs; `run(action)` starts it unless one runs, and resolves to its
// result (undefined when it did not start). The flag comes down however the action ends.
export function useBusyGuard() {
  const busy = ref(false)
  async function run(action) {
    if (busy.value) return undefined
    busy.value = true
    try {
      return await action()
    } finally {
      busy.value = false
    }
  }
  return { busy, run }
}
