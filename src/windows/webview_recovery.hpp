#pragma once
// Recovery of a window whose web process has died: its page is loaded again,
// at once at most once in 30 seconds per label, so that a page that kills
// its process at once does not reload in a tight loop; a reload held back
// runs later, so no window stays dead. Every failure is reported on
// standard error ("[webview-recovery] ..."), and what the guard held or
// closed in the log file too.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// A reload the guard held back runs once the guard's window has passed.
// When the page dies again right after such a reload, the next hold lasts
// twice as long, up to this; a reload that lasts the guard's window starts
// again from the guard's window.
inline constexpr std::chrono::seconds kHeldReloadMaxPause{300};

// What the recovery keeps per label until the process ends; a window made
// again under a label inherits its entry.
struct LabelRecovery {
  // The last successful reload.
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  bool last_reload_was_held = false;
  // How long after the last reload a held one runs.
  std::chrono::seconds pause = kReloadGuard;
  // The reload the guard holds back (the latest window's), while one is.
  std::function<Status()> held;
  // Tells the pending held reload from a cancelled one.
  std::uint64_t ticket = 0;
};

struct WebviewReloadTimes {
  std::mutex mutex;
  std::map<std::string, LabelRecovery> labels;
};

// Hands the hook's installation to the event-loop thread and returns.
void install_webview_recovery(App& app, const std::shared_ptr<platform::Window>& window);

// The handler body: a renderer exit (kinds 1 and 3) reloads unless the label
// was reloaded less than 30 s ago; then the reload is held until the 30 s
// have passed, except for a full-screen overlay, which is closed at once
// (its close brings the shortcuts back). Every other kind is only reported.
// reload: loads the page again; close: removes the window.
// The user asked for the window (a summon, the tray, a shortcut): a reload
// the crash-loop guard holds for it runs at once on the event loop, so the
// window never shows as a page that is gone. Nothing when none is held.
void reload_held_now(App& app, const std::string& label);

void on_webview_process_failed(App& app, const std::string& label, int kind, const std::function<Status()>& reload,
                               const std::function<Status()>& close = {});

}  // namespace qarn
