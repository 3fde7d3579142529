import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The build output is embedded into the daemon and served at "/", so names follow a fixed
// layout: static/js, static/css and static/media, with content hashes.
export default defineConfig({
  plugins: [react()],
  base: '/',
  server: { port: 3000, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'build',
    emptyOutDir: true,
    sourcemap: false,
    manifest: 'asset-manifest.json',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      // The build runs on a shared, busy machine: no plugin timing report.
      checks: { pluginTimings: false },
      output: {
        entryFileNames: 'static/js/main.[hash].js',
        chunkFileNames: 'static/js/[name].[hash].chunk.js',
        assetFileNames: (info) => {
          const name = (info.names && info.names[0]) || info.name || '';
          if (name.endsWith('.css')) return 'static/css/main.[hash][extname]';
          return 'static/media/[name].[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    // The test files share one environment per worker instead of building a DOM each: a fifth of
    // the run's time. Each file cleans up what it sets (storage, timers, mocks, rendered trees).
    isolate: false,
    // Vitest's 5 s hang limit is too short for a page test on a busy two-core machine.
    testTimeout: 20000,
  },
});
