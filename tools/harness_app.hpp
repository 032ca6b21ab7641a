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
#include "platform/fake/fake_desktop.hpp"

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
  // Every fake of the desktop; its tray, OS integration, selection reader
  // and clock are not on the application's platform unless a test puts
  // them there, so that the commands answer as on a desktop without them.
  platform::fake::FakeDesktop& desktop() { return desktop_; }
  platform::fake::FakeWindowHost& windows() { return desktop_.windows; }
  platform::fake::FakeClipboard& clipboard() { return desktop_.clipboard; }
  platform::fake::FakeHotkeyService& hotkeys() { return desktop_.hotkeys; }
  platform::fake::FakeKeySimulator& keys() { return desktop_.keys; }
  platform::fake::FakeScreenService& screen() { return desktop_.screen; }
  // The window a call comes from ("main" unless the line names another);
  // created on first use.
  std::shared_ptr<platform::Window> calling_window(const std::string& label);
  // Runs what the program does at exit (the settings exit save, ...).
  void shutdown();

 private:
  platform::fake::FakeDesktop desktop_;
  // The real Secret Service: secrets are never faked in the harness.
  std::unique_ptr<platform::CredentialStore> credentials_;
  std::unique_ptr<App> app_;
};

}  // namespace qarn
