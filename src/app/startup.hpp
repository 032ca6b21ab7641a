#pragma once
// Process start: the pre-read of the acceleration setting, the browser
// arguments edit, and the run of the program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/assets.hpp"
#include "bridge/backend_config.hpp"
#include "platform/platform.hpp"
#include "platform/web_process.hpp"
#include "platform/webview.hpp"
#include "util/result.hpp"

namespace qarn {

class App;
namespace config {
struct AppContext;
}

inline constexpr std::size_t kPreReadLimit = 1'048'576;
inline constexpr const char* kBrowserArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// True (acceleration off) only when bytes hold one JSON object whose member
// hardware_acceleration is false and bytes are at most 1 MiB.
bool acceleration_off_from_bytes(std::string_view bytes);

// Reads at most 1 MiB + 1 byte of the settings file; every failure gives
// false (acceleration on).
bool read_acceleration_off(const std::optional<std::filesystem::path>& settings_file);

// Where the web engine keeps its data and cache: beside the settings, or in
// this user's private folder when HOME and the XDG folders are unknown.
std::filesystem::path webview_data_dir(const std::optional<std::filesystem::path>& app_data_dir);
std::filesystem::path webview_cache_dir();

struct EnvEdit {
  enum Kind { Keep, Set, Remove } kind = Keep;
  std::string value;
  bool operator==(const EnvEdit&) const = default;
};

// What to do with the browser-arguments variable. current is null when the
// variable is not set; its bytes may be invalid UTF-8.
EnvEdit edit_browser_args(bool acceleration_off, const char* current);

// Reads the setting and edits this process's environment to match.
// Returns the decision (acceleration off).
bool apply_acceleration_preread(const std::optional<std::filesystem::path>& app_data_dir);

// The desktop a start runs on: opening it gives the window host (and its
// web-process watch), running it serves events until an exit request and
// answers the exit code.
struct DesktopBackend {
  std::function<Result<platform::OpenedHost>(platform::WebViewOptions)> open;
  std::function<int(platform::WindowHost&)> run_loop;
  // Fills in the desktop's other services (hot keys, keys, credentials);
  // optional, and called once the desktop is open. It answers what those
  // services live in (null when the caller keeps them itself).
  std::function<std::shared_ptr<void>(platform::Platform&)> services;
};

// A started program: the context, the desktop, its services, the application.
struct Shell {
  std::shared_ptr<config::AppContext> context;
  std::unique_ptr<platform::WindowHost> host;
  std::shared_ptr<void> services;  // after the host: they go before it
  std::unique_ptr<App> app;        // declared last: goes before the services and the host it uses
};

struct StartOptions {
  bool acceleration_off = false;
  // Overrides the folders (tests); empty: the user's.
  std::optional<std::filesystem::path> app_data_dir;
  // The program's resources (recognition files); empty: beside the executable.
  std::optional<std::filesystem::path> resource_dir;
  bool run_setup = true;
  // Runs after the application exists and before `main` and the setup step
  // (tests place their stand-ins here).
  std::function<void(App&)> before_setup;
  // Where the hosted backend's address and key are read (tests); empty:
  // the build, the environment and the user's configuration folder.
  std::optional<config::BackendConfigSources> backend_sources;
};

// Builds the context on an 8 MiB thread, opens the desktop, installs the
// window-event handler and the page-call entry, creates `main` hidden and
// runs the setup step. The error when the desktop cannot be opened.
Result<std::unique_ptr<Shell>> start_shell(std::vector<std::string> args, const DesktopBackend& backend,
                                           config::AssetSource assets, StartOptions options);

// The setup step: logging, the start time, the language-model state, the
// launch flag, the keep-open flag, main's always-on-top, the warm-up.
Status setup_app(App& app);

// What the program does once its event loop has ended (the tray's Quit):
// every settings store saved, the log written out.
void shut_down(App& app);

// Called first, before any thread starts: the heap keeps at most two
// arenas, so the screen pictures and replies freed on whichever worker ran a
// capture are reused by the next one instead of each worker's own arena
// keeping its last 8 MB.
void limit_heap_arenas();

// The program; the result is the exit code of a start that failed. Once the
// shell has run, the process ends inside it without its exit handlers.
int run(int argc, char** argv, const DesktopBackend& backend, config::AssetSource assets);

}  // namespace qarn
