#pragma once
// The web process behind a window's view: hearing that it ended or stopped
// answering, and reloading the page afterwards. A backend whose views can
// tell places its watch beside its window host in Platform.
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.hpp"
#include "platform/window.hpp"
#include "util/result.hpp"

namespace qarn::platform {

enum class WebProcessFailure {
  Crashed,              // the process died (a signal, a fault)
  ExceededMemoryLimit,  // ended by the engine for its memory use
  TerminatedByApi,      // ended on purpose by the program
  Unresponsive,         // alive, but has stopped answering
};

using WebProcessHandler = std::function<void(WebProcessFailure)>;

class WebProcessWatch {
 public:
  virtual ~WebProcessWatch() = default;
  // Event-loop thread. Calls on_failure there for every failure of the
  // window's view from now on, for as long as the view lives. The error
  // when the window has no view.
  virtual Status watch_web_process(const std::shared_ptr<Window>& window, WebProcessHandler on_failure) = 0;
  // Event-loop thread. Calls on_input there for each key or pointer button
  // the user presses in the window, before its page hears it, for as long
  // as the view lives. The error when the window has no view.
  virtual Status watch_user_input(const std::shared_ptr<Window>& window, std::function<void()> on_input) = 0;
  // Event-loop thread. Loads the window's page again (a new web process is
  // started for it when needed); a notice in its place goes.
  virtual Status reload_web_view(const std::shared_ptr<Window>& window) = 0;
  // Any thread. True from the exit of the window's web process until a page
  // of a new one is in the view.
  virtual bool page_gone(const std::shared_ptr<Window>& window) = 0;
  // Event-loop thread. Shows, in place of a page that is gone or does not
  // answer, a text and one button that runs on_button (the desktop draws
  // it, not the page). It stays until the page is loaded again or
  // clear_page_notice takes it away.
  virtual void show_page_notice(const std::shared_ptr<Window>& window, const std::string& text,
                                const std::string& button, std::function<void()> on_button) = 0;
  virtual void clear_page_notice(const std::shared_ptr<Window>& window) = 0;
  // Event-loop thread. Asks the window's page whether its view is up:
  // done(true) when it is, done(false) when it is not or the page cannot be
  // asked. A hung web process may never call done.
  virtual void probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) = 0;
  // Event-loop thread. The same, for a window about to be shown: done(true)
  // once its view is up and a frame of it has been drawn, so that the window
  // never shows an empty box. A backend without frames asks as probe_view.
  virtual void probe_drawn(const std::shared_ptr<Window>& window, std::function<void(bool)> done) {
    probe_view(window, std::move(done));
  }
  // Event-loop thread. False while the window's web process has stopped
  // answering (as the engine last found it).
  virtual bool web_process_responsive(const std::shared_ptr<Window>& window) = 0;
  // Event-loop thread. Ends the window's web process; every view it serves
  // then hears TerminatedByApi, and a reload starts a new one.
  virtual Status terminate_web_process(const std::shared_ptr<Window>& window) = 0;
};

// An opened desktop: its window host and, where its views report on their
// web process, that watch (it lives in the host).
struct OpenedHost {
  std::unique_ptr<WindowHost> host;
  WebProcessWatch* web_process = nullptr;
};

}  // namespace qarn::platform
