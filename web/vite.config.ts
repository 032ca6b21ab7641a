import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [tailwindcss()],
  build: {
    target: 'es2022',
    manifest: true,
    // The page is served from memory with a strict policy; keep every file a real asset
    // (no data: URLs) so each script has a hash of its own.
    assetsInlineLimit: 0,
    // The entry's preload helper would otherwise inject a polyfill; our web views support modulepreload.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
