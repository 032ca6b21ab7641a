#pragma once
// The application handle every command and service receives: the platform
// services, the folders, the run time, the shared flags, the managed state
// by type and the in-process event listeners. The program's state lives
// here, so two handles (two tests) share none; the only exception is the
// log sink, whose home says why it belongs to the process.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/flags.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "platform/system_scheduler.hpp"
#include "util/app_identifier.hpp"
#include "util/network_trust.hpp"
#include "util/result.hpp"

namespace qarn {

struct AppPaths {
  // The application-data folder (settings file, logs, recognition files);
  // empty when it cannot be resolved.
  std::optional<std::filesystem::path> app_data_dir;
  // resources/ beside the executable; empty when unknown.
  std::optional<std::filesystem::path> resource_dir;
};

// ${XDG_DATA_HOME:-~/.local/share}/com.brenwick.qarn, or nothing.
std::optional<std::filesystem::path> default_app_data_dir();
// resources/ beside the running executable, or nothing.
std::optional<std::filesystem::path> default_resource_dir();

class App {
 public:
  App(platform::Platform platform, AppPaths paths, std::vector<std::string> args = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Platform& platform() { return platform_; }
  // Never null: the platform's, or the handle's own.
  platform::Scheduler& scheduler() { return *platform_.scheduler; }
  const AppPaths& paths() const { return paths_; }
  const std::vector<std::string>& args() const { return args_; }
  Runtime& runtime() { return runtime_; }
  AppFlags& flags() { return flags_; }

  Result<std::filesystem::path> app_data_dir() const;
  // A path inside the program's resources; not checked for existence.
  Result<std::filesystem::path> resolve_resource(const std::filesystem::path& rel) const;

  // Managed state, one value per type, placed once. Keyed by an address per
  // type rather than typeid, so that a caller may name a type it only
  // declares.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(type_key<T>(), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(type_key<T>());
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The managed value of type T, made with its default constructor by the
  // first caller; every caller gets the same one.
  template <class T>
  std::shared_ptr<T> state_or_create() {
    std::lock_guard lock(state_mutex_);
    auto& slot = state_[type_key<T>()];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

  // Listeners inside the process; they hear every event after the windows.
  using Listener = std::function<void(std::string_view name, const std::string& payload_json)>;
  std::size_t listen(std::string name, Listener fn);
  void unlisten(std::size_t id);
  void notify_listeners(std::string_view name, const std::string& payload_json);

 private:
  // Before the platform, so it outlives what uses it: the real scheduler,
  // posting through the window host and spawning on the run time (its due
  // calls on the blocking pool), for a platform that brings none.
  std::unique_ptr<platform::SystemScheduler> own_scheduler_;
  platform::Platform platform_;
  AppPaths paths_;
  std::vector<std::string> args_;
  AppFlags flags_;
  mutable std::mutex state_mutex_;
  template <class T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }
  std::unordered_map<const void*, std::shared_ptr<void>> state_;
  std::mutex listeners_mutex_;
  struct Entry {
    std::size_t id;
    std::string name;
    std::shared_ptr<Listener> fn;
  };
  std::vector<Entry> listeners_;
  std::size_t next_listener_ = 1;
  // Last, so it goes first: tasks still running finish while the state and
  // listeners they use are alive.
  Runtime runtime_;
};

// What the application's HTTPS clients trust: the NetworkTrust under its
// management, else the system store.
NetworkTrust network_trust(const App& app);

}  // namespace qarn
