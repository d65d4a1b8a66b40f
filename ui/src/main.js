import { createApp } from 'vue'
import './styles/icons.css'
import './styles/tokens.css'
import './styles/global.css'
import App from './App.vue'
import { i18n } from './i18n.js'

// No context menu anywhere in the widget, settings or onboarding window (text fields included).
document.addEventListener('contextmenu', (e) => e.preventDefault())

createApp(App).use(i18n).mount('#app')
