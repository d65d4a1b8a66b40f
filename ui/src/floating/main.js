import './floating.css'
import { startFloatingIndicator } from './indicator.js'

const indicator = startFloatingIndicator(document)
window.addEventListener('beforeunload', () => indicator.dispose())
indicator.start()
