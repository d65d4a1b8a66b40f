// The current window as the views see it, over the shell's window plug-in and events.
import { invoke, listen, windowLabel } from '../shared/bridge.js'
import { followPageDrops } from './page-drops.js'

// The shell sends this event to a window's own page when the window gains (true) or loses
// (false) the keyboard focus.
export const FOCUS_EVENT = 'quorvel://focus'
// Files dropped onto a window: payload {type: "drop", paths: [...]}.
export const DRAG_DROP_EVENT = 'quorvel://drag-drop'

export function getCurrentWindow() {
  const label = windowLabel()
  return {
    label,
    isVisible: () => invoke('plugin:window|is_visible', { label }),
    isFocused: () => invoke('plugin:window|is_focused', { label }),
    startDragging: () => invoke('plugin:window|start_dragging', { label }),
    // Handler receives true on focus, false on blur; resolves to a release function.
    onFocusChanged: (handler) => listen(FOCUS_EVENT, (e) => handler(e?.payload === true)),
    // Handler receives each drop payload, whether the shell sends it as its event or the web view
    // hands the page an HTML drop; resolves to a release function.
    onDragDropEvent: async (handler) => {
      const unlisten = await listen(DRAG_DROP_EVENT, (e) => handler(e?.payload ?? {}))
      const unfollow = followPageDrops(handler)
      return () => {
        unfollow()
        return unlisten()
      }
    },
  }
}
