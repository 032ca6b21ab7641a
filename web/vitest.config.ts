import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    // Limits for a machine shared with other builds, not speed checks: under load, starting a
    // page environment and reading the generated table (with its pictures) take seconds.
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
