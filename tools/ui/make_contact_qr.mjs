// Draws ui/src/assets/contact-qr.png, the contact QR image of the About page's contact dialog.
// Run from the repository root after `npm ci` in ui/: node tools/ui/make_contact_qr.mjs [text]
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

const require = createRequire(new URL('../../ui/package.json', import.meta.url))
const QRCode = require('qrcode')
const out = fileURLToPath(new URL('../../ui/src/assets/contact-qr.png', import.meta.url))
const text = process.argv[2] || 'https://quorvel.app/contact'
await QRCode.toFile(out, text, { margin: 1, width: 240, color: { dark: '#111827', light: '#ffffff' } })
console.log('wrote', out)
