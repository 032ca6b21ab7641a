#pragma once
// Recovery of a window whose web process has died: its page is loaded again,
// at most once in 30 seconds per label, so that a page that kills its
// process at once does not reload for ever. Every failure is reported on
// standard error ("[webview-recovery] ...").
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "platform/web_process.hpp"
#include "platform/window.hpp"

namespace qarn {

// The failure kinds the reports name, by their numbering.
enum class ProcessFailedKind : int {
  BrowserProcessExited = 0,
  RenderProcessExited = 1,
  RenderProcessUnresponsive = 2,
  FrameRenderProcessExited = 3,
  UtilityProcessExited = 4,
  SandboxHelperProcessExited = 5,
  GpuProcessExited = 6,
  PpapiPluginProcessExited = 7,
  PpapiBrokerProcessExited = 8,
  Unknown = 9,
};

// "RENDER_PROCESS_EXITED", ...; "UNMAPPED" for 10 and above.
std::string_view process_failed_kind_name(int kind);
// What the desktop's failure is among them.
ProcessFailedKind kind_of(platform::WebProcessFailure failure);

inline constexpr std::chrono::seconds kReloadGuard{30};

// Managed state: the monotonic clock and the report sink; the steady clock
// and standard error when absent.
struct WebviewRecoveryEnv {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(const std::string& line)> report;
};

// The last successful reload per label, kept until the process ends; a
// window made again under a label inherits its entry.
struct WebviewReloadTimes {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> last_reload;
};

// Hands the hook's installation to the event-loop thread and returns.
void install_webview_recovery(App& app, const std::shared_ptr<platform::Window>& window);

// The handler body: a renderer exit (kinds 1 and 3) reloads unless the label
// was reloaded less than 30 s ago; every other kind is only reported.
// reload: loads the page again.
void on_webview_process_failed(App& app, const std::string& label, int kind, const std::function<Status()>& reload);

}  // namespace qarn
