#pragma once
// A small application on the fake platform for the store tests: a data
// folder of its own, recorded events, and commands run through the real
// dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "util/ordered_json.hpp"

#include "support/await_answer.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn::testing {

namespace fs = std::filesystem;

struct Event {
  std::string name;
  Json payload;
  bool operator==(const Event&) const = default;
};

// Data folder kinds: a usable one, none at all (the store cannot be opened),
// or one whose parent is a regular file (every save fails).
enum class DataDir { Usable, Unresolvable, Unwritable };

class StoreTestApp {
 public:
  explicit StoreTestApp(DataDir kind = DataDir::Usable, std::optional<fs::path> dir = std::nullopt) {
    std::optional<fs::path> data;
    if (kind == DataDir::Usable) data = dir.value_or(root_ / "com.brenwick.qarn");
    if (kind == DataDir::Unwritable) {
      write_file(root_ / "blocker", "not a folder");
      data = root_ / "blocker" / "com.brenwick.qarn";
    }
    data_dir_ = data;
    app_ = std::make_unique<App>(desktop_.platform(), AppPaths{data, std::nullopt});
    desktop_.windows.add_window("main");
  }
  ~StoreTestApp() { app_.reset(); }

  App& app() { return *app_; }
  fs::path settings_file() const { return *data_dir_ / "mirel_focus.json"; }
  const std::optional<fs::path>& data_dir() const { return data_dir_; }
  // The test's own folder, which holds the data folder.
  const fs::path& root() const { return root_.path(); }
  platform::fake::FakeClipboard& clipboard() { return desktop_.clipboard; }
  platform::fake::FakeCredentialStore& credentials() { return desktop_.credentials; }
  // The desktop's hand-driven clock, for a test that puts it in the
  // application's place.
  platform::fake::FakeScheduler& clock() { return desktop_.clock; }

  // Runs one command to its answer through the dispatcher.
  Answer call(const std::string& cmd, Json args = Json::object()) {
    return call_command(*app_, cmd, std::move(args), desktop_.windows.get_window("main"));
  }

  // Events since the last call, "store://change" left out unless asked.
  std::vector<Event> events(bool with_store_change = false) {
    std::vector<Event> out;
    for (auto& e : desktop_.windows.take_events()) {
      if (!with_store_change && e.name == "store://change") continue;
      out.push_back({e.name, parse_json(e.payload_json).value_or(Json())});
    }
    return out;
  }

 private:
  ScratchDir root_{"store-app"};
  std::optional<fs::path> data_dir_;
  platform::fake::FakeDesktop desktop_;
  std::unique_ptr<App> app_;
};

}  // namespace qarn::testing
