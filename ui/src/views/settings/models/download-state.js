// The model download of this window, kept outside the view: closing the model management view
// and opening it again during a download still shows it and still refuses a second one.
import { reactive } from 'vue'

export const downloadState = reactive({ modelType: null, percent: 0 })

export function resetDownloadStateForTests() {
  downloadState.modelType = null
  downloadState.percent = 0
}
