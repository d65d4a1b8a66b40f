// The model download of this window, kept outside the view: closing the model management view
// and opening it again during a download still shows it and still refuses a second one.
import { reactive } from 'vue'

// `finished` counts completed downloads, so that whichever view is open then reloads its list.
export const downloadState = reactive({ modelType: null, percent: 0, finished: 0 })

export function resetDownloadStateForTests() {
  downloadState.modelType = null
  downloadState.percent = 0
  downloadState.finished = 0
}
