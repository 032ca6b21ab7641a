#pragma once
// An application with fake hot keys and keys, whose presses are counted
// instead of opening windows: the fake scheduler keeps what they start.
#include <algorithm>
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
#include "platform/fake/fake_scheduler.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn::testing {

struct ShortcutFixture {
  std::optional<ScratchDir> dir;
  HarnessApp harness;
  platform::fake::FakeHotkeyService& hotkeys = harness.hotkeys();
  platform::fake::FakeKeySimulator& keys = harness.keys();
  platform::fake::FakeScheduler& scheduler = harness.desktop().clock;

  // settings_json: the settings file's text; nullopt: no data folder at all,
  // so the settings store cannot be opened.
  explicit ShortcutFixture(std::optional<std::string> settings_json = "{}")
      : dir(settings_json ? std::make_optional<ScratchDir>("shortcut") : std::nullopt),
        harness(data_dir(settings_json)) {
    app().platform().scheduler = &scheduler;
  }
  ~ShortcutFixture() { (void)hotkeys.unregister_all_hotkeys(); }
  App& app() { return harness.app(); }
  // Grab threads asked for, and tasks kept.
  int grabs() const {
    auto names = scheduler.started_threads();
    return static_cast<int>(std::count(names.begin(), names.end(), "selection-grab"));
  }
  std::size_t tasks() const { return scheduler.pending_tasks(); }

 private:
  // The folder with the settings file written, before the harness opens it.
  std::optional<std::filesystem::path> data_dir(const std::optional<std::string>& settings) {
    if (!dir) return std::nullopt;
    write_file(*dir / "mirel_focus.json", *settings);
    return dir->path();
  }
};

}  // namespace qarn::testing
