#include "windows/webview_recovery.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "core/life_guard.hpp"
#include "core/logging.hpp"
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
void note(App& app, const std::string& text) {
  report(app, text);
  log_record(LogLevel::Warn, "qarn::webview_recovery", text);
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
    note(app, fmt::format("{}: the overlay's page is gone and the overlay could not be closed: {}", label, s.error()));
    return;
  }
  note(app, fmt::format("{}: the overlay's page is gone: the overlay is closed and the shortcuts are back", label));
}

std::shared_ptr<LifeGuard> recovery_guard(App& app) { return app_life_guard<struct WebviewRecoveryTag>(app); }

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
    note(app, fmt::format("{}: held reload -> Reload() failed: {}", label, s.error()));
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
  std::shared_ptr<LifeGuard> alive = recovery_guard(app);
  auto held = [&app, label, ticket, alive] {
    (void)post_while_alive(app, alive, [&app, label, ticket] { run_held_reload(app, label, ticket); });
  };
  if (!run_later_while_alive(app, alive, std::chrono::ceil<std::chrono::milliseconds>(wait), std::move(held))) {
    {
      std::lock_guard lock(times->mutex);
      times->labels[label].held = nullptr;
    }
    note(app, fmt::format("{}: reload held, but no thread could wait for it: the next exit reloads", label));
    return;
  }
  note(app, fmt::format("{}: reload held for {} s", label, std::chrono::ceil<std::chrono::seconds>(wait).count()));
}

// Event-loop thread. The grace after the user's ask is over: a page that has
// not answered by now has its web process ended, and the exit reloads this
// window at once (the others as their guards allow).
void end_unanswered(App& app, const std::string& label, const std::weak_ptr<platform::Window>& asked,
                    const std::shared_ptr<std::atomic<bool>>& answered, std::uint64_t round) {
  auto times = reload_times(app);
  bool said_silent = false;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    // The process this ask found is already ended.
    if (r.ended_rounds != round) return;
    said_silent = r.silent_reported;
    if (answered->load()) r.silent_reported = false;
  }
  auto* host = app.platform().windows;
  auto* watch = platform::web_process_watch(app.platform());
  auto window = asked.lock();
  if (!window || !host || !watch || host->get_window(label) != window) return;
  if (answered->load()) {
    if (said_silent) note(app, fmt::format("{}: its web process answers again -> no reload", label));
    return;
  }
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    r.reload_at_exit = true;
    r.silent_reported = false;
    ++r.ended_rounds;
  }
  note(app, fmt::format("{}: kind=RENDER_PROCESS_UNRESPONSIVE {} s after the user's ask -> web process ended", label,
                        kUnresponsiveGrace.count()));
  if (auto s = watch->terminate_web_process(window); !s) {
    {
      std::lock_guard lock(times->mutex);
      times->labels[label].reload_at_exit = false;
    }
    note(app, fmt::format("{}: the web process could not be ended: {}", label, s.error()));
  }
}

// Event-loop thread. The engine notices a silent web process only when
// something it sent goes unanswered, which a shown window need not do: each
// ask of the user asks the page itself, and gives it the grace to answer.
// silent: the engine already calls it unresponsive.
void probe_for_ask(App& app, const std::string& label, bool silent) {
  auto* host = app.platform().windows;
  auto* watch = platform::web_process_watch(app.platform());
  auto window = host ? host->get_window(label) : nullptr;
  if (!window || !watch) return;
  auto times = reload_times(app);
  std::uint64_t round = 0;
  {
    std::lock_guard lock(times->mutex);
    auto& r = times->labels[label];
    if (silent) r.silent_reported = true;
    round = r.ended_rounds;
  }
  if (silent)
    note(app, fmt::format("{}: asked for by the user while its web process does not answer -> ended in {} s unless "
                          "it answers",
                          label, kUnresponsiveGrace.count()));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  watch->probe_view(window, [answered](bool) { answered->store(true); });
  std::shared_ptr<LifeGuard> alive = recovery_guard(app);
  std::weak_ptr<platform::Window> weak = window;
  auto after = [&app, label, weak, answered, round, alive] {
    (void)post_while_alive(app, alive,
                           [&app, label, weak, answered, round] { end_unanswered(app, label, weak, answered, round); });
  };
  // Without a thread to wait, the ask only goes unchecked.
  (void)run_later_while_alive(app, alive, kUnresponsiveGrace, std::move(after));
}

bool asked_just_now(App& app, const std::string& label) {
  auto times = reload_times(app);
  std::lock_guard lock(times->mutex);
  auto it = times->labels.find(label);
  return it != times->labels.end() && it->second.asked_at && now(app) - *it->second.asked_at <= kAskFindsUnresponsive;
}

void attach_process_failed_handler(App& app, const std::string& label,
                                   const std::shared_ptr<platform::Window>& window) {
  auto* watch = platform::web_process_watch(app.platform());
  if (!watch) {
    report(app, fmt::format("{}: hook failed: this desktop does not report web process failures", label));
    return;
  }
  std::weak_ptr<platform::Window> weak = window;
  auto hooked = watch->watch_web_process(window, [&app, label, weak, watch](platform::WebProcessFailure f) {
    auto reload = [weak, watch]() -> Status {
      auto w = weak.lock();
      if (!w) return fail("the window is gone");
      return watch->reload_web_view(w);
    };
    auto close = [weak]() -> Status {
      auto w = weak.lock();
      if (!w) return fail("the window is gone");
      return w->destroy();
    };
    on_webview_process_failed(app, label, static_cast<int>(kind_of(f)), reload, close);
  });
  if (!hooked) {
    report(app, fmt::format("{}: hook failed: {}", label, hooked.error()));
    return;
  }
  report(app, fmt::format("hook attached: {}", label));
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

void on_webview_process_failed(App& app, const std::string& label, int kind, const std::function<Status()>& reload,
                               const std::function<Status()>& close) {
  auto name = process_failed_kind_name(kind);
  if (kind == static_cast<int>(ProcessFailedKind::RenderProcessUnresponsive) && asked_just_now(app, label)) {
    report(app, fmt::format("{}: kind={} -> watched (the user asked for the window)", label, name));
    probe_for_ask(app, label, true);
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
  if (close && is_full_screen_overlay(label)) {
    report(app, fmt::format("{}: kind={} -> close", label, name));
    close_overlay(app, label, close);
    return;
  }
  auto times = reload_times(app);
  bool due = true;
  {
    std::lock_guard lock(times->mutex);
    auto it = times->labels.find(label);
    if (it != times->labels.end() && it->second.last_reload && now(app) - *it->second.last_reload < kReloadGuard)
      due = false;
    // Ended for the user's ask: the user waits for this window now.
    if (it != times->labels.end() && std::exchange(it->second.reload_at_exit, false)) due = true;
  }
  if (!due) {
    report(app, fmt::format("{}: kind={} -> reload suppressed (crash-loop guard)", label, name));
    hold_reload(app, label, reload);
    return;
  }
  if (auto s = reload(); !s) {
    report(app, fmt::format("{}: Reload() failed: {}", label, s.error()));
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
  report(app, fmt::format("{}: kind={} -> reload", label, name));
}

void reload_held_now(App& app, const std::string& label) {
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
    return;
  }
  // The page is asked on the loop thread, which owns the views.
  (void)app.scheduler().post([&app, label, alive] {
    if (alive->gone) return;
    auto* host = app.platform().windows;
    auto* watch = platform::web_process_watch(app.platform());
    auto window = host ? host->get_window(label) : nullptr;
    if (window && watch) probe_for_ask(app, label, !watch->web_process_responsive(window));
  });
}

}  // namespace qarn
