import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    // A view test's first mount compiles the whole view; on a machine shared with other builds that
    // alone has taken more than the default 10 s.
    hookTimeout: 30000,
  },
});
