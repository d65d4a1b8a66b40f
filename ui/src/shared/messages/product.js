// The product's web address in the share text; a build may set its own with VITE_PRODUCT_URL.
export const PRODUCT_URL = import.meta.env.VITE_PRODUCT_URL || 'https://quorvel.app'
