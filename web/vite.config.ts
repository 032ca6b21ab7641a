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
    // No preload table in the entry: every window would pay for each shared chunk's file name,
    // and a view's imports come from memory right after the view.
    modulePreload: false,
    sourcemap: false,
  },
});
