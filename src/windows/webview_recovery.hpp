#pragma once
// Recovery of a window whose web process has died: its page is loaded again,
// at once at most once in 30 seconds per label, so that a page that kills
// its process at once does not reload in a tight loop; a reload held back
// runs later, so no window stays dead. A web process that does not answer
// the user's ask for its window within a short grace is ended and taken as
// dead, so no frozen page is shown. Every failure is reported on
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
// A web process that does not answer the user's ask for its window, and
// still does not this long after, is ended and its pages loaded again.
inline constexpr std::chrono::seconds kUnresponsiveGrace{3};
// The engine calls a process unresponsive only seconds after it stopped
// answering what was sent to it (the shown window, a key): a report this
// soon after the user's ask is the ask's finding.
inline constexpr std::chrono::seconds kAskFindsUnresponsive{10};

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
  // The user's last ask for the window.
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  // The web processes ended for the user's asks: an ask whose grace ends
  // after another ask's ending has nothing left to end.
  std::uint64_t ended_rounds = 0;
  // The engine called the web process unresponsive since the last ask.
  bool silent_reported = false;
  // The web process was ended for the user's ask: its exit reloads at once.
  bool reload_at_exit = false;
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
// (its close brings the shortcuts back). A web process that stops answering
// is only reported, unless the user has just asked for its window (see
// reload_held_now). Every other kind is only reported.
// reload: loads the page again; close: removes the window.
// The user asked for the window (a summon, the tray, a shortcut): a reload
// the crash-loop guard holds for it runs at once on the event loop, so the
// window never shows as a page that is gone. Its page is asked to answer
// too: one that has not answered when the grace is over (or whose process
// the engine calls unresponsive soon after the ask, and still does not
// answer after the grace) has its web process ended, taken as exited: its
// pages load again, this window's at once.
void reload_held_now(App& app, const std::string& label);

void on_webview_process_failed(App& app, const std::string& label, int kind, const std::function<Status()>& reload,
                               const std::function<Status()>& close = {});

}  // namespace qarn
