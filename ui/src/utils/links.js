// Addresses of the maker's site, documentation, source and support: settings of the build
// (VITE_* variables), with these defaults.
import { PRODUCT_URL } from '../shared/messages/product.js'

export { PRODUCT_URL }
export const REPO_URL = import.meta.env.VITE_REPO_URL || 'https://git.quorvel.app/quorvel'
export const SUPPORT_EMAIL = import.meta.env.VITE_SUPPORT_EMAIL || 'support@quorvel.app'
export const FEEDBACK_QR_URL = import.meta.env.VITE_FEEDBACK_QR_URL || `${PRODUCT_URL}/feedback-group-qr.png`

export const docsUrl = (path) => PRODUCT_URL.replace(/\/+$/, '') + path
export const productHost = () => new URL(PRODUCT_URL).host
