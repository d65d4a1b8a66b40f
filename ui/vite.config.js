import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { iconCssPlugin } from '../tools/ui/icon_css.mjs'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))

export default defineConfig({
  plugins: [
    vue(),
    iconCssPlugin({
      sourceDirs: [here('./src')],
      sourceFiles: [here('./index.html'), here('./floating.html')],
      fontawesomeDir: here('./node_modules/@fortawesome/fontawesome-free'),
    }),
  ],
  // Pages are served from the app's own scheme at its root.
  base: '/',
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
    // Messages are compiled to an AST and interpreted: the pages run under a script-src 'self'
    // policy, where the default compiler's `new Function` is refused.
    __INTLIFY_JIT_COMPILATION__: 'true',
    __INTLIFY_DROP_MESSAGE_COMPILER__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every asset is a file of its own (fonts and the icon are never inlined as data URLs).
    assetsInlineLimit: 0,
    sourcemap: false,
    // The shell's web view loads module scripts itself; no polyfill chunk.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: here('./index.html'),
        floating: here('./floating.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        // Both documents share the bridge, the message tables and the session filter.
        manualChunks(id) {
          if (id.includes('/src/shared/')) return 'recording-session'
          return undefined
        },
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.js'],
    restoreMocks: true,
    // The limits only end a hang: the suite runs beside many others, and on a loaded machine a
    // case that takes a tenth of a second alone can take many seconds.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
})
