import { createApp } from 'vue'
import './styles/icons.css'
import './styles/tokens.css'
import './styles/global.css'
import App from './App.vue'
import { i18n } from './i18n.js'
import { wrapPageFocus } from './composables/useDialogKeys.js'

// No context menu anywhere in the widget, settings or onboarding window (text fields included).
document.addEventListener('contextmenu', (e) => e.preventDefault())
// A file dropped anywhere never makes the web view leave the page to open it; pages that take
// drops read them from the same events.
document.addEventListener('dragover', (e) => e.preventDefault())
document.addEventListener('drop', (e) => e.preventDefault())

wrapPageFocus()

createApp(App).use(i18n).mount('#app')
