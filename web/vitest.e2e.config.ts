import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    globalSetup: ['tests/e2e/global-setup.ts'],
    environment: 'node',
    // One Chromium at a time: the e2e files share a browser per file and other builds run beside them.
    fileParallelism: false,
    testTimeout: 90000,
    hookTimeout: 60000,
  },
});
