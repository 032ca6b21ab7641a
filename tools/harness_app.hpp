#pragma once
// The application the harness (and command-level tests) run: the real core
// on the fake platform, with the managed state the setup step would place.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai/service_state.hpp"
#include "core/app.hpp"
#include "platform/credentials.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_hotkeys.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_windows.hpp"

namespace qarn {

class HarnessApp {
 public:
  // credential_namespace keeps the keyring entries of one run apart from
  // every other run's (see SecretServiceCredentialStore).
  // resource_dir: the program's resources folder (by default beside the
  // running executable). ai_endpoints: what the AI state is created with,
  // trust: the application's network trust (tests point the providers at a
  // loopback fake and trust its CA).
  explicit HarnessApp(std::optional<std::filesystem::path> data_dir, std::string credential_namespace = {},
                      std::optional<std::filesystem::path> resource_dir = default_resource_dir(),
                      AiEndpoints ai_endpoints = {}, NetworkTrust trust = {});
  ~HarnessApp();

  App& app() { return *app_; }
  platform::fake::FakeWindowHost& windows() { return windows_; }
  platform::fake::FakeClipboard& clipboard() { return clipboard_; }
  platform::fake::FakeHotkeyService& hotkeys() { return hotkeys_; }
  platform::fake::FakeKeySimulator& keys() { return keys_; }
  platform::fake::FakeScreenService& screen() { return screen_; }
  // The window a call comes from ("main" unless the line names another);
  // created on first use.
  std::shared_ptr<platform::Window> calling_window(const std::string& label);
  // Runs what the program does at exit (the settings exit save, ...).
  void shutdown();

 private:
  platform::fake::FakeWindowHost windows_;
  platform::fake::FakeClipboard clipboard_;
  platform::fake::FakeHotkeyService hotkeys_;
  platform::fake::FakeKeySimulator keys_;
  platform::fake::FakeScreenService screen_;
  // The real Secret Service: secrets are never faked in the harness.
  std::unique_ptr<platform::CredentialStore> credentials_;
  std::unique_ptr<App> app_;
};

}  // namespace qarn
