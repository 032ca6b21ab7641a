import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    // Under CTest the suite shares the machine with every other test; a view's first import can
    // take longer than the defaults allow there.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
