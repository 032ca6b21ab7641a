// Installs the test fake core into the happy-dom window, as a browser test injects it.
import '../fake-core/fake-core.js';
import type { FakeCore, FakeCoreOptions } from '../fake-core/fake-core';

export function installFakeCore(options: FakeCoreOptions = {}): FakeCore {
  return globalThis.QarnFakeCore.install(window, options);
}
