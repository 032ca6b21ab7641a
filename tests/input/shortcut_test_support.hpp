#pragma once
// An application with fake hot keys and keys, whose presses are counted
// instead of opening windows.
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness_app.hpp"
#include "input/global_shortcut.hpp"
#include "platform/fake/fake_hotkeys.hpp"
#include "platform/fake/fake_keys.hpp"
#include "support/files.hpp"

namespace qarn::testing {

struct ShortcutFixture {
  std::optional<std::filesystem::path> dir;
  HarnessApp harness;
  platform::fake::FakeHotkeyService hotkeys;
  platform::fake::FakeKeySimulator keys;
  std::atomic<int> grabs{0};
  std::vector<std::function<void()>> tasks;

  // settings_json: the settings file's text; nullopt: no data folder at all,
  // so the settings store cannot be opened.
  explicit ShortcutFixture(std::optional<std::string> settings_json = "{}")
      : dir(settings_json ? std::optional(make_dir(*settings_json)) : std::nullopt), harness(dir) {
    app().platform().hotkeys = &hotkeys;
    app().platform().keys = &keys;
    auto env = std::make_shared<ShortcutEnv>();
    env->start_grab = [this](App&) { ++grabs; };
    env->spawn_task = [this](App&, std::function<void()> t) { tasks.push_back(std::move(t)); };
    app().manage(env);
  }
  ~ShortcutFixture() {
    (void)hotkeys.unregister_all_hotkeys();
    if (dir) std::filesystem::remove_all(*dir);
  }
  App& app() { return harness.app(); }

  static std::filesystem::path make_dir(const std::string& settings) {
    static std::atomic<int> n{0};
    auto d = std::filesystem::temp_directory_path() /
             ("qarn-shortcut-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(d);
    write_file(d / "mirel_focus.json", settings);
    return d;
  }
};

}  // namespace qarn::testing
