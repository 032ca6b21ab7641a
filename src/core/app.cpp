#include "core/app.hpp"

#include <csignal>

#include "platform/window.hpp"
#include "util/xdg_dirs.hpp"

namespace qarn {

std::optional<std::filesystem::path> default_app_data_dir() {
  auto data_home = xdg_dirs_from_env().data_home;
  if (!data_home) return std::nullopt;
  return *data_home / kAppIdentifier;
}

std::optional<std::filesystem::path> default_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path() / "resources";
}

App::App(platform::Platform platform, AppPaths paths, std::vector<std::string> args)
    : platform_(platform), paths_(std::move(paths)), args_(std::move(args)) {
  if (!platform_.scheduler) {
    own_scheduler_ = std::make_unique<platform::SystemScheduler>(
        [this](std::function<void()> fn) {
          if (!platform_.windows) return false;
          platform_.windows->post_to_main(std::move(fn));
          return true;
        },
        [this](std::function<void()> fn) { runtime_.spawn_task(std::move(fn)); },
        [this](std::function<void()> fn) { runtime_.spawn_blocking(std::move(fn)); });
    platform_.scheduler = own_scheduler_.get();
  }
  // At the file-size limit a write then fails with EFBIG, which the writer
  // answers, instead of the signal ending the process mid-save.
  ::signal(SIGXFSZ, SIG_IGN);
}

App::~App() {
  // The run time ends first of all: the timer hands it nothing from here on.
  if (own_scheduler_) own_scheduler_->stop_handing_over();
}

Result<std::filesystem::path> App::app_data_dir() const {
  if (!paths_.app_data_dir) return fail("app_data_dir: the user's data folder cannot be resolved");
  return *paths_.app_data_dir;
}

Result<std::filesystem::path> App::resolve_resource(const std::filesystem::path& rel) const {
  if (!paths_.resource_dir) return fail("resolve_resource: the resource folder cannot be determined");
  return *paths_.resource_dir / rel;
}

std::size_t App::listen(std::string name, Listener fn) {
  std::lock_guard lock(listeners_mutex_);
  std::size_t id = next_listener_++;
  listeners_.push_back({id, std::move(name), std::make_shared<Listener>(std::move(fn))});
  return id;
}

void App::unlisten(std::size_t id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.id == id; });
}

void App::notify_listeners(std::string_view name, const std::string& payload_json) {
  std::vector<std::shared_ptr<Listener>> hits;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& e : listeners_)
      if (e.name == name) hits.push_back(e.fn);
  }
  // Called outside the lock so that a listener may emit or unlisten.
  for (auto& fn : hits) (*fn)(name, payload_json);
}

NetworkTrust network_trust(const App& app) {
  auto placed = app.state<NetworkTrust>();
  return placed ? *placed : NetworkTrust{};
}

}  // namespace qarn
