#pragma once
// Recovery of a window whose web process has died: its page is loaded again,
// at once at most once in 30 seconds per label, so that a page that kills
// its process at once does not reload in a tight loop; a reload held back
// runs later, so no window stays dead. A window in sight is not held unless
// its page keeps dying, and then it says so and offers the reload. A web
// process that does not answer the user's ask for its window (a summon, the
// tray, a key or a click in it) is said to be so in the window after a
// short grace and ended only long after, as a page may be busy for a while.
// Every failure is reported on standard error ("[webview-recovery] ..."),
// and what the guard held or closed in the log file too; what every window
// does (its hook, a moment's silence that the user never saw) is not: the
// program is resident, and its standard error stays quiet in normal use.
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
// Within the guard a window in sight is reloaded this many more times.
inline constexpr int kSeenReloadsWithinGuard = 1;
// A page that has not answered the user's ask (or a key or a click the user
// gave it) this long after says so in its window, in sight, and offers the
// reload.
inline constexpr std::chrono::seconds kUnresponsiveGrace{3};
// The web process of a page that still has not answered this long after
// the ask is ended and its pages loaded again: far beyond the time any
// page of ours keeps its thread (a tenth of a second at a time), so a busy
// page is never taken for a hung one.
inline constexpr std::chrono::seconds kEndUnansweredAfter{20};
inline constexpr const char* kNotAnsweringText = "This window is not answering.";
inline constexpr const char* kStoppedAgainText = "This window stopped working several times in a row.";
inline constexpr const char* kReloadButton = "Reload";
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
  // Reloads within the guard for a window in sight, since the last one due.
  int seen_reloads = 0;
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

// What the handler does with a window; the hooks it lacks are skipped.
struct PageHooks {
  std::function<Status()> reload;  // loads the page again
  std::function<Status()> close;   // removes the window
  std::function<bool()> in_sight;  // the user can see the window
  // Says the text in the window, in place of the page, with a button that
  // runs press.
  std::function<void(const std::string& text, std::function<void()> press)> notice;
};

// The handler body: a renderer exit (kinds 1 and 3) reloads unless the label
// was reloaded less than 30 s ago; then the reload is held until the 30 s
// have passed, except for a window in sight, which is reloaded once more
// (held after that, saying so with the reload offered), and a full-screen
// overlay, which is closed at once (its close brings the shortcuts back). A
// web process that stops answering is only reported, unless the user has
// just asked for its window (see reload_held_now). Every other kind is only
// reported.
void on_webview_process_failed(App& app, const std::string& label, int kind, const PageHooks& hooks);

// The user asked for the window (a summon, the tray, a shortcut): a reload
// the crash-loop guard holds for it runs at once on the event loop, so the
// window never shows as a page that is gone. Its page is asked to answer
// too: one that has not answered when the grace is over says so in its
// window; one that has not answered long after (kEndUnansweredAfter) has its
// web process ended, taken as exited: its pages load again, this window's at
// once. True when the window's page is not there now (its reload runs): the
// caller shows the window once it is back.
bool reload_held_now(App& app, const std::string& label);

}  // namespace qarn
