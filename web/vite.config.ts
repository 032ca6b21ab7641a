import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [tailwindcss()],
  build: {
    target: 'es2022',
    // The desktop's web engine (WebKitGTK 2.50) and the tests' Chromium: no fallbacks for
    // older engines in the style sheet every window loads.
    cssTarget: ['chrome120', 'safari17'],
    manifest: true,
    // The page is served from memory with a strict policy; keep every file a real asset
    // (no data: URLs) so each script has a hash of its own.
    assetsInlineLimit: 0,
    // No preload helper: the chunks come from memory, so fetching a view's imports after the view
    // costs nothing noticeable, while the helper and its dependency lists sat in the entry that
    // every window (the flyout included) loads.
    modulePreload: false,
    sourcemap: false,
    // Names without a content hash: the page is served from memory and no cache outlives the
    // program, so the hashes only cost bytes in the entry's table of views, which every window loads.
    rollupOptions: {
      output: { entryFileNames: 'assets/[name].js', chunkFileNames: 'assets/[name].js', assetFileNames: 'assets/[name][extname]' },
    },
  },
});
