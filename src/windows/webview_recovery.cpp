#include "windows/webview_recovery.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "core/life_guard.hpp"
#include "core/logging.hpp"
#include "core/window_labels.hpp"
#include "platform/scheduler.hpp"
#include "windows/window_definitions.hpp"

namespace qarn {

namespace {

constexpr std::array<std::string_view, 10> kKindNames = {
    "BROWSER_PROCESS_EXITED",      "RENDER_PROCESS_EXITED",
    "RENDER_PROCESS_UNRESPONSIVE", "FRAME_RENDER_PROCESS_EXITED",
    "UTILITY_PROCESS_EXITED",      "SANDBOX_HELPER_PROCESS_EXITED",
    "GPU_PROCESS_EXITED",          "PPAPI_PLUGIN_PROCESS_EXITED",
    "PPAPI_BROKER_PROCESS_EXITED", "UNKNOWN",
};

void report(App&, const std::string& text) {
  std::fprintf(stderr, "[webview-recovery] %s\n", text.c_str());
  std::fflush(stderr);
}

std::chrono::steady_clock::time_point now(App& app) { return app.scheduler().steady_now(); }

std::shared_ptr<WebviewReloadTimes> reload_times(App& app) { return app.state_or_create<WebviewReloadTimes>(); }

// What the guard held or closed changes what the user sees long after the
// exit, so it goes to the log file as well.
constexpr std::string_view kLogTarget = "qarn::webview_recovery";

void note(App& app, const std::string& text) {
  report(app, text);
  log_record(LogLevel::Warn, kLogTarget, text);
}

bool is_full_screen_overlay(const std::string& label) {
  const auto* d = window_definition(label);
  return d && d->fullscreen;
}

// An overlay covers the screen and holds the shortcuts: with its page gone
// it is a window nothing can close, so it goes at once instead of waiting
// for a reload. Its close gives the shortcuts back (the window-event rules).
void close_overlay(App& app, const std::string& label, const std::function<Status()>& close) {
  if (auto s = close(); !s) {
    note(app, fmt::format("{}: the overlay's page is gone and the overlay could not be closed: {}", label, s.error().text));
    return;
  }
  note(app, fmt::format("{}: the overlay's page is gone: the overlay is closed and the shortcuts are back", label));
}

std::shared_ptr<LifeGuard> recovery_guard(App& app) { return app_life_guard<struct WebviewRecoveryTag>(app); }

// fn on the loop thread, which owns the views, after delay; false when no
// thread could wait for it.
bool later_on_loop(App& app, std::chrono::milliseconds delay, std::function<void()> fn) {
  std::shared_ptr<LifeGuard> alive = recovery_guard(app);
  return run_later_while_alive(app, alive, delay,
                               [&app, alive, fn = std::move(fn)] { (void)post_while_alive(app, alive, fn); });
}

void run_held_reload(App& app, const std::string& label, std::uint64_t ticket) {
  auto times = reload_times(app);
  std::function<Status()> reload;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    if (r.ticket != ticket || !r.held) return;
    reload = std::exchange(r.held, nullptr);
  }
  if (auto s = reload(); !s) {
    note(app, fmt::format("{}: held reload -> Reload() failed: {}", label, s.error().text));
    return;
  }
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    r.last_reload = now(app);
    r.last_reload_was_held = true;
  }
  note(app, fmt::format("{}: held reload -> reload", label));
}

// Keeps the reload until the label's pause after its last reload has passed;
// a hold already pending takes the newer reload instead (a window made again
// under the label).
void hold_reload(App& app, const std::string& label, const std::function<Status()>& reload) {
  auto times = reload_times(app);
  std::chrono::steady_clock::duration wait{};
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    const bool pending = static_cast<bool>(r.held);
    r.held = reload;
    if (pending) return;
    r.pause = r.last_reload_was_held ? std::min(r.pause * 2, kHeldReloadMaxPause) : kReloadGuard;
    wait = std::max(std::chrono::steady_clock::duration::zero(), *r.last_reload + r.pause - now(app));
    ticket = ++r.ticket;
  }
  if (!later_on_loop(app, std::chrono::ceil<std::chrono::milliseconds>(wait),
                     [&app, label, ticket] { run_held_reload(app, label, ticket); })) {
    {
      std::lock_guard lock(times->mutex);
      times->labels[label].held = nullptr;
    }
    note(app, fmt::format("{}: reload held, but no thread could wait for it: the next exit reloads", label));
    return;
  }
  note(app, fmt::format("{}: reload held for {} s", label, std::chrono::ceil<std::chrono::seconds>(wait).count()));
}

constexpr std::chrono::seconds kNoticeRecheck{1};

// What one ask of the user found; loop thread only.
struct Ask {
  std::string label;
  std::weak_ptr<platform::Window> window;
  // The web processes ended before this ask (LabelRecovery::ended_rounds).
  std::uint64_t round = 0;
  std::chrono::steady_clock::time_point at;
  bool answered = false;
  bool noticed = false;
  // Made for a key or a click (its grace is checked by check_input_ask),
  // not for a summon (which waits with timers of its own).
  bool for_input = false;
};

bool in_sight(const std::shared_ptr<platform::Window>& w) { return w && w->is_visible().value_or(false); }

// The ask each label's page has not answered yet, and whether a check of
// the user's input waits for its grace; loop thread only. One at a time:
// keys typed into a page that does not answer are one ask, not one each.
struct OpenAsk {
  std::shared_ptr<Ask> ask;
  bool input_check = false;
};
struct OpenAsks {
  std::mutex mutex;
  std::map<std::string, OpenAsk> labels;
};

std::shared_ptr<OpenAsks> open_asks(App& app) { return app.state_or_create<OpenAsks>(); }

// The asked window is still the label's, and the process the ask found is
// not ended yet; loop thread.
std::shared_ptr<platform::Window> still_asked(App& app, const Ask& ask) {
  auto times = reload_times(app);
  {
    std::lock_guard lock(times->mutex);
    if (times->labels[ask.label].ended_rounds != ask.round) return nullptr;
  }
  auto window = ask.window.lock();
  if (!window || find_window(app, ask.label) != window) return nullptr;
  return window;
}

// Loop thread. Ends the web process the ask found not answering; its exit
// reloads the asked window at once (the others as their guards allow).
void end_web_process(App& app, const std::shared_ptr<Ask>& ask, const std::string& why) {
  auto* watch = app.platform().web_process;
  auto window = still_asked(app, *ask);
  if (!window || !watch || ask->answered) return;
  auto times = reload_times(app);
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[ask->label];
    r.reload_at_exit = true;
    r.silent_reported = false;
    ++r.ended_rounds;
  }
  note(app, fmt::format("{}: kind=RENDER_PROCESS_UNRESPONSIVE {} -> web process ended", ask->label, why));
  if (auto s = watch->terminate_web_process(window); !s) {
    {
      std::lock_guard lock(times->mutex);
      times->labels[ask->label].reload_at_exit = false;
    }
    note(app, fmt::format("{}: the web process could not be ended: {}", ask->label, s.error().text));
  }
}

// Loop thread. The page has not answered within the grace: a page may be
// busy for a while, so nothing is ended yet, but a window in sight says
// that it does not answer and offers the reload (which ends the process).
void tell_unanswered(App& app, const std::shared_ptr<Ask>& ask) {
  auto* watch = app.platform().web_process;
  auto window = still_asked(app, *ask);
  if (!window || !watch || ask->answered) return;
  // A window made for the ask shows only once its page is drawn, or after
  // a wait: it says so once it is in sight.
  if (!in_sight(window)) {
    if (now(app) - ask->at + kNoticeRecheck < kEndUnansweredAfter)
      (void)later_on_loop(app, kNoticeRecheck, [&app, ask] { tell_unanswered(app, ask); });
    return;
  }
  ask->noticed = true;
  note(app, fmt::format("{}: its web process does not answer {} s after the user's ask -> said in the window",
                        ask->label, kUnresponsiveGrace.count()));
  watch->show_page_notice(window, kNotAnsweringText, kReloadButton,
                          [&app, ask] { end_web_process(app, ask, "and the user asked for the reload"); });
}

// Loop thread. The page answered the ask.
void answered_ask(App& app, const std::shared_ptr<Ask>& ask) {
  if (ask->answered) return;
  ask->answered = true;
  auto times = reload_times(app);
  bool said_silent = false;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[ask->label];
    // The process was ended meanwhile: what answers is its end.
    if (r.ended_rounds != ask->round) return;
    said_silent = std::exchange(r.silent_reported, false);
  }
  auto* watch = app.platform().web_process;
  auto window = ask->window.lock();
  if (ask->noticed && watch && window) watch->clear_page_notice(window);
  const std::string text = fmt::format("{}: its web process answers again -> no reload", ask->label);
  if (ask->noticed) {
    note(app, text);
  } else if (said_silent) {
    // A moment's silence the user never saw: kept in the log, once.
    log_record(LogLevel::Info, kLogTarget, text);
  }
}

// The label's ask that is still waiting for its page's answer; loop thread.
std::shared_ptr<Ask> waiting_ask(App& app, const std::string& label) {
  std::shared_ptr<Ask> ask;
  {
    auto asks = open_asks(app);
    std::lock_guard lock(asks->mutex);
    auto it = asks->labels.find(label);
    if (it != asks->labels.end()) ask = it->second.ask;
  }
  if (!ask || ask->answered || !still_asked(app, *ask)) return nullptr;
  return ask;
}

// Loop thread. Asks the window's page to answer, as the label's open ask.
std::shared_ptr<Ask> send_ask(App& app, const std::string& label, const std::shared_ptr<platform::Window>& window,
                              bool silent) {
  auto* watch = app.platform().web_process;
  auto times = reload_times(app);
  auto ask = std::make_shared<Ask>();
  ask->label = label;
  ask->window = window;
  ask->at = now(app);
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    if (silent) r.silent_reported = true;
    ask->round = r.ended_rounds;
  }
  {
    auto asks = open_asks(app);
    std::lock_guard lock(asks->mutex);
    asks->labels[label].ask = ask;
  }
  std::shared_ptr<LifeGuard> alive = recovery_guard(app);
  watch->probe_view(window, [&app, ask, alive](bool) {
    // Answers come on the loop thread, which ends the application.
    if (!alive->gone) answered_ask(app, ask);
  });
  return ask;
}

// Event-loop thread. The engine notices a silent web process only when
// something it sent goes unanswered, which a shown window need not do: each
// ask of the user asks the page itself. A page that does not answer within
// the grace is said to be so in its window; one that still does not answer
// long after, beyond what any page of ours may be busy, is ended.
// silent: the engine already calls it unresponsive.
void probe_for_ask(App& app, const std::string& label, bool silent) {
  auto* watch = app.platform().web_process;
  auto window = find_window(app, label);
  if (!window || !watch) return;
  // An ask still waiting (the keys typed just before) is checked already.
  if (waiting_ask(app, label)) return;
  auto ask = send_ask(app, label, window, silent);
  // Without a thread to wait, the ask only goes unchecked.
  (void)later_on_loop(app, kUnresponsiveGrace, [&app, ask] { tell_unanswered(app, ask); });
  (void)later_on_loop(app, kEndUnansweredAfter, [&app, ask] {
    end_web_process(app, ask, fmt::format("{} s after the user's ask", kEndUnansweredAfter.count()));
  });
}

// Loop thread. The grace of the label's input ask is over, or not yet: a
// page that answered has nothing to check; one that has not answered by
// the grace's end says so and is ended at the end as a summoned one is.
// One check waits per label, whatever the number of keys.
void check_input_ask(App& app, const std::string& label) {
  auto ask = waiting_ask(app, label);
  if (ask && !ask->for_input) ask = nullptr;
  const auto waited = ask ? now(app) - ask->at : std::chrono::steady_clock::duration{};
  const bool again = ask && waited < kUnresponsiveGrace;
  {
    auto asks = open_asks(app);
    std::lock_guard lock(asks->mutex);
    asks->labels[label].input_check = again;
  }
  if (!ask) return;
  if (again) {
    if (!later_on_loop(app, std::chrono::ceil<std::chrono::milliseconds>(kUnresponsiveGrace - waited),
                       [&app, label] { check_input_ask(app, label); })) {
      auto asks = open_asks(app);
      std::lock_guard lock(asks->mutex);
      asks->labels[label].input_check = false;
    }
    return;
  }
  tell_unanswered(app, ask);
  (void)later_on_loop(app, std::chrono::ceil<std::chrono::milliseconds>(kEndUnansweredAfter - waited), [&app, ask] {
    end_web_process(app, ask, fmt::format("{} s after the user's ask", kEndUnansweredAfter.count()));
  });
}

// Loop thread. A key or a button the user pressed in the window is an ask
// of its page as a summon is: unless an ask of it still waits, its page is
// asked, and the grace is checked.
void on_user_input(App& app, const std::string& label) {
  auto times = reload_times(app);
  {
    std::lock_guard lock(times->mutex);
    times->labels[label].asked_at = now(app);
  }
  auto* watch = app.platform().web_process;
  auto window = find_window(app, label);
  if (!window || !watch || watch->page_gone(window) || waiting_ask(app, label)) return;
  send_ask(app, label, window, false)->for_input = true;
  {
    auto asks = open_asks(app);
    std::lock_guard lock(asks->mutex);
    if (std::exchange(asks->labels[label].input_check, true)) return;
  }
  if (!later_on_loop(app, kUnresponsiveGrace, [&app, label] { check_input_ask(app, label); })) {
    auto asks = open_asks(app);
    std::lock_guard lock(asks->mutex);
    asks->labels[label].input_check = false;
  }
}

bool asked_just_now(App& app, const std::string& label) {
  auto times = reload_times(app);
  std::lock_guard lock(times->mutex);
  auto it = times->labels.find(label);
  return it != times->labels.end() && it->second.asked_at && now(app) - *it->second.asked_at <= kAskFindsUnresponsive;
}

void attach_process_failed_handler(App& app, const std::string& label,
                                   const std::shared_ptr<platform::Window>& window) {
  auto* watch = app.platform().web_process;
  if (!watch) {
    report(app, fmt::format("{}: hook failed: this desktop does not report web process failures", label));
    return;
  }
  std::weak_ptr<platform::Window> weak = window;
  auto hooked = watch->watch_web_process(window, [&app, label, weak, watch](platform::WebProcessFailure f) {
    PageHooks hooks;
    hooks.reload = [weak, watch]() -> Status {
      auto w = weak.lock();
      if (!w) return fail("the window is gone");
      return watch->reload_web_view(w);
    };
    hooks.close = [weak]() -> Status {
      auto w = weak.lock();
      if (!w) return fail("the window is gone");
      return w->destroy();
    };
    hooks.in_sight = [weak] { return in_sight(weak.lock()); };
    hooks.notice = [weak, watch](const std::string& text, std::function<void()> press) {
      if (auto w = weak.lock()) watch->show_page_notice(w, text, kReloadButton, std::move(press));
    };
    on_webview_process_failed(app, label, static_cast<int>(kind_of(f)), hooks);
  });
  if (!hooked) {
    report(app, fmt::format("{}: hook failed: {}", label, hooked.error().text));
    return;
  }
  // What every window opened does: nothing to say.
  if (auto heard = watch->watch_user_input(window, [&app, label] { on_user_input(app, label); }); !heard)
    report(app, fmt::format("{}: input watch failed: {}", label, heard.error().text));
}

}  // namespace

std::string_view process_failed_kind_name(int kind) {
  if (kind < 0 || kind >= static_cast<int>(kKindNames.size())) return "UNMAPPED";
  return kKindNames[static_cast<std::size_t>(kind)];
}

ProcessFailedKind kind_of(platform::WebProcessFailure failure) {
  switch (failure) {
    case platform::WebProcessFailure::Crashed:
    case platform::WebProcessFailure::ExceededMemoryLimit:
      return ProcessFailedKind::RenderProcessExited;
    case platform::WebProcessFailure::Unresponsive:
      return ProcessFailedKind::RenderProcessUnresponsive;
    case platform::WebProcessFailure::TerminatedByApi:
      // Only the recovery ends a web process, one that stopped answering
      // the user: its pages are gone as in a crash.
      return ProcessFailedKind::RenderProcessExited;
  }
  return ProcessFailedKind::Unknown;
}

void install_webview_recovery(App& app, const std::shared_ptr<platform::Window>& window) {
  auto* host = app.platform().windows;
  if (!host || !window) return;
  std::string label = window->label();
  host->post_to_main([&app, label, window] { attach_process_failed_handler(app, label, window); });
}

void on_webview_process_failed(App& app, const std::string& label, int kind, const PageHooks& hooks) {
  auto name = process_failed_kind_name(kind);
  if (kind == static_cast<int>(ProcessFailedKind::RenderProcessUnresponsive) && asked_just_now(app, label)) {
    // Said only if it lasts: the ask's grace tells the user, and a moment's
    // silence goes to the log once it answers.
    if (waiting_ask(app, label)) {
      auto times = reload_times(app);
      std::lock_guard lock(times->mutex);
      times->labels[label].silent_reported = true;
    } else {
      probe_for_ask(app, label, true);
    }
    return;
  }
  if (kind != static_cast<int>(ProcessFailedKind::RenderProcessExited) &&
      kind != static_cast<int>(ProcessFailedKind::FrameRenderProcessExited)) {
    report(app, fmt::format("{}: kind={} -> log-only", label, name));
    return;
  }
  // An overlay covers the screen and holds the shortcuts, and the flow that
  // opened it is gone with its page: a reloaded overlay would stay full-screen
  // with nothing to do until Escape, so it goes at its page's first exit.
  if (hooks.close && is_full_screen_overlay(label)) {
    report(app, fmt::format("{}: kind={} -> close", label, name));
    close_overlay(app, label, hooks.close);
    return;
  }
  // A window in sight is one the user works in: it is never left blank for
  // the guard's sake, unless its page keeps dying right after its reloads.
  const bool seen = hooks.in_sight && hooks.in_sight();
  auto times = reload_times(app);
  bool due = true, for_sight = false;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    if (!r.last_reload || now(app) - *r.last_reload >= kReloadGuard) {
      r.seen_reloads = 0;
    } else {
      due = false;
    }
    // Ended for the user's ask: the user waits for this window now.
    if (std::exchange(r.reload_at_exit, false)) {
      due = true;
    } else if (!due && seen && r.seen_reloads < kSeenReloadsWithinGuard) {
      due = for_sight = true;
      ++r.seen_reloads;
    }
  }
  if (!due) {
    report(app, fmt::format("{}: kind={} -> reload suppressed (crash-loop guard)", label, name));
    hold_reload(app, label, hooks.reload);
    if (seen && hooks.notice) {
      note(app, fmt::format("{}: the held reload is offered in the window", label));
      hooks.notice(kStoppedAgainText, [&app, label] { (void)reload_held_now(app, label); });
    }
    return;
  }
  if (auto s = hooks.reload(); !s) {
    report(app, fmt::format("{}: Reload() failed: {}", label, s.error().text));
    return;
  }
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    r.last_reload = now(app);
    r.last_reload_was_held = false;
    r.pause = kReloadGuard;
    // A hold still pending has nothing left to do.
    r.held = nullptr;
    ++r.ticket;
  }
  report(app, fmt::format("{}: kind={} -> reload{}", label, name,
                          for_sight ? " (in sight, within the crash-loop guard)" : ""));
}

bool reload_held_now(App& app, const std::string& label) {
  auto times = reload_times(app);
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    r.asked_at = now(app);
    if (r.held) ticket = r.ticket;
  }
  std::shared_ptr<LifeGuard> alive = recovery_guard(app);
  if (ticket) {
    note(app, fmt::format("{}: asked for by the user -> held reload now", label));
    (void)app.scheduler().post([&app, label, ticket = *ticket, alive] {
      // The loop thread is the one that ends the application.
      if (!alive->gone) run_held_reload(app, label, ticket);
    });
    return true;
  }
  // The page is asked on the loop thread, which owns the views.
  (void)app.scheduler().post([&app, label, alive] {
    if (alive->gone) return;
    auto* watch = app.platform().web_process;
    auto window = find_window(app, label);
    if (window && watch && !watch->page_gone(window)) probe_for_ask(app, label, !watch->web_process_responsive(window));
  });
  auto* watch = app.platform().web_process;
  auto window = find_window(app, label);
  return window && watch && watch->page_gone(window);
}

}  // namespace qarn
