#include "windows/webview_recovery.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace qarn {

namespace {

constexpr std::array<std::string_view, 10> kKindNames = {
    "BROWSER_PROCESS_EXITED",      "RENDER_PROCESS_EXITED",
    "RENDER_PROCESS_UNRESPONSIVE", "FRAME_RENDER_PROCESS_EXITED",
    "UTILITY_PROCESS_EXITED",      "SANDBOX_HELPER_PROCESS_EXITED",
    "GPU_PROCESS_EXITED",          "PPAPI_PLUGIN_PROCESS_EXITED",
    "PPAPI_BROKER_PROCESS_EXITED", "UNKNOWN",
};

void report(App& app, const std::string& text) {
  std::string line = "[webview-recovery] " + text;
  if (auto env = app.state<WebviewRecoveryEnv>(); env && env->report) {
    env->report(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::chrono::steady_clock::time_point now(App& app) {
  if (auto env = app.state<WebviewRecoveryEnv>(); env && env->now) return env->now();
  return std::chrono::steady_clock::now();
}

std::shared_ptr<WebviewReloadTimes> reload_times(App& app) {
  // Made on first use; manage keeps the first one placed.
  if (auto t = app.state<WebviewReloadTimes>()) return t;
  app.manage(std::make_shared<WebviewReloadTimes>());
  return app.state<WebviewReloadTimes>();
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
    on_webview_process_failed(app, label, static_cast<int>(kind_of(f)), [weak, watch]() -> Status {
      auto w = weak.lock();
      if (!w) return fail("the window is gone");
      return watch->reload_web_view(w);
    });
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
      break;
  }
  return ProcessFailedKind::Unknown;
}

void install_webview_recovery(App& app, const std::shared_ptr<platform::Window>& window) {
  auto* host = app.platform().windows;
  if (!host || !window) return;
  std::string label = window->label();
  host->post_to_main([&app, label, window] { attach_process_failed_handler(app, label, window); });
}

void on_webview_process_failed(App& app, const std::string& label, int kind, const std::function<Status()>& reload) {
  auto name = process_failed_kind_name(kind);
  if (kind != static_cast<int>(ProcessFailedKind::RenderProcessExited) &&
      kind != static_cast<int>(ProcessFailedKind::FrameRenderProcessExited)) {
    report(app, fmt::format("{}: kind={} -> log-only", label, name));
    return;
  }
  auto times = reload_times(app);
  bool due = true;
  {
    std::lock_guard lock(times->mutex);
    auto it = times->last_reload.find(label);
    if (it != times->last_reload.end() && now(app) - it->second < kReloadGuard) due = false;
  }
  if (!due) {
    report(app, fmt::format("{}: kind={} -> reload suppressed (crash-loop guard)", label, name));
    return;
  }
  if (auto s = reload(); !s) {
    report(app, fmt::format("{}: Reload() failed: {}", label, s.error()));
    return;
  }
  {
    std::lock_guard lock(times->mutex);
    times->last_reload[label] = now(app);
  }
  report(app, fmt::format("{}: kind={} -> reload", label, name));
}

}  // namespace qarn
