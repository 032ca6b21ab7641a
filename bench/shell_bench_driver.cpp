// The program as src/main.cpp starts it (the same backend, services,
// embedded interface and start sequence), for the desktop shell benchmark,
// with two additions that only the benchmark uses:
//
//   --open-all        once `main` is shown, its page asks for every
//                     secondary window the way its buttons and the
//                     shortcuts do (show_flyout, open_history, open_settings,
//                     start_snipe, start_screen_capture_choice, open_updater),
//                     one every 1.5 s, then shows `main` again;
//   --no-ocr-warmup   the recognition warm-up does nothing, so the engine is
//                     never built (its share of the idle memory);
//   --time-settings N once `main` is shown, main's page sends open_settings
//                     N times, as its Settings button does; each time the
//                     time from that call to the settings page painted (its
//                     sections in the document, then two animation frames)
//                     is printed, and the window is destroyed again, as
//                     "Done" does. Then the program ends.
//
// It is built beside the program, so it finds the same resources folder.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/app.hpp"
#include "windows/window_commands.hpp"
#include "bridge/embedded_assets.hpp"
#include "platform/desktop_services.hpp"
#include "app/startup.hpp"
#include "app/logging.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "app/single_instance.hpp"
#include "store/settings_store.hpp"

namespace {

// What main's page sends, one call a step.
constexpr const char* kSteps[] = {
    "show_flyout\", args: {x: 700, y: 400, width: 170, height: 120, payload: {kind: 'menu', items: [], reqId: 'bench'}}",
    "open_history\", args: {}",
    "open_settings\", args: {}",
    "start_snipe\", args: {}",
    "start_screen_capture_choice\", args: {}",
    "open_updater\", args: {}",
    "show_main_window\", args: {}",
};

struct Opener {
  qarn::platform::WindowHost* host;
  std::size_t step = 0;
  bool started = false;
};

gboolean open_next(gpointer data) {
  auto* o = static_cast<Opener*>(data);
  if (!o->started) {
    auto main = o->host->get_window("main");
    if (!main || !main->is_visible().value_or(false)) return G_SOURCE_CONTINUE;
    o->started = true;
    return G_SOURCE_CONTINUE;  // the first call one period after the show
  }
  if (o->step >= std::size(kSteps)) {
    std::string labels;
    for (auto& w : o->host->windows())
      labels += " " + w->label() + (w->is_visible().value_or(false) ? " (shown)" : " (hidden)");
    std::fprintf(stderr, "bench driver: every window opened once:%s\n", labels.c_str());
    return G_SOURCE_REMOVE;
  }
  std::string script = std::string("window.webkit.messageHandlers.invoke.postMessage({cmd: \"") + kSteps[o->step] +
                       "}).catch(e => console.error(String(e))); true";
  const char* label = kSteps[o->step];
  qarn::platform::gtk::evaluate_for_tests(*o->host, "main", script, [label](bool ok, std::string text) {
    if (!ok) std::fprintf(stderr, "bench driver: %.30s: %s\n", label, text.c_str());
  });
  ++o->step;
  return G_SOURCE_CONTINUE;
}

// Times open_settings to the settings page painted, N times.
struct SettingsTimer {
  qarn::platform::WindowHost* host;
  int runs = 0;
  int state = 0;  // 0 wait for main, 1 open, 2 wait for the paint, 3 pause
  bool asking = false;
  gint64 t0 = 0, pause_until = 0;
  std::vector<double> times;
};

constexpr const char* kPaintedProbe =
    "(() => { if (!document.querySelector('[data-view=\"settings\"] [data-section=\"system\"]')) return false;"
    " if (window.__benchFrames === undefined) { window.__benchFrames = 0;"
    " requestAnimationFrame(() => requestAnimationFrame(() => { window.__benchFrames = 2; })); }"
    " return window.__benchFrames === 2; })()";

gboolean time_settings(gpointer data) {
  auto* t = static_cast<SettingsTimer*>(data);
  const gint64 now = g_get_monotonic_time();
  if (t->state == 0) {
    auto main = t->host->get_window("main");
    if (!main || !main->is_visible().value_or(false)) return G_SOURCE_CONTINUE;
    t->pause_until = now + 1'000'000;
    t->state = 3;
  } else if (t->state == 3) {
    if (now < t->pause_until) return G_SOURCE_CONTINUE;
    if (static_cast<int>(t->times.size()) >= t->runs) {
      std::vector<double> sorted = t->times;
      std::sort(sorted.begin(), sorted.end());
      std::fprintf(stderr, "bench driver: settings painted after open_settings: first %.1f ms, median %.1f ms, max %.1f ms (%zu runs)\n",
                   t->times.front(), sorted[sorted.size() / 2], sorted.back(), sorted.size());
      t->host->request_exit(0);
      return G_SOURCE_REMOVE;
    }
    t->state = 1;
  } else if (t->state == 1) {
    t->t0 = g_get_monotonic_time();
    qarn::platform::gtk::evaluate_for_tests(
        *t->host, "main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'open_settings', args: {}}); true",
        [](bool, std::string) {});
    t->state = 2;
  } else if (t->state == 2 && !t->asking && t->host->get_window("settings")) {
    t->asking = true;
    qarn::platform::gtk::evaluate_for_tests(*t->host, "settings", kPaintedProbe, [t](bool ok, std::string v) {
      t->asking = false;
      if (!ok || v != "true" || t->state != 2) return;
      const double ms = (g_get_monotonic_time() - t->t0) / 1000.0;
      t->times.push_back(ms);
      std::fprintf(stderr, "bench driver: settings painted %.1f ms after open_settings\n", ms);
      if (auto w = t->host->get_window("settings")) (void)w->destroy();
      t->pause_until = g_get_monotonic_time() + 500'000;
      t->state = 3;
    });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  bool open_all = false, no_ocr = false;
  int settings_runs = 0;
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--open-all") == 0) open_all = true;
    else if (std::strcmp(argv[i], "--no-ocr-warmup") == 0) no_ocr = true;
    else if (std::strcmp(argv[i], "--time-settings") == 0 && i + 1 < argc) settings_runs = std::atoi(argv[++i]);
    else args.push_back(argv[i]);
  }
  qarn::DesktopBackend desktop;
  desktop.open = qarn::platform::gtk::open_gtk_host;
  desktop.run_loop = qarn::platform::gtk::run_gtk_loop;
  desktop.services = qarn::desktop_services;

  // The start of qarn::run.
  auto data_dir = qarn::default_app_data_dir();
  qarn::StartOptions options;
  options.acceleration_off = qarn::apply_acceleration_preread(data_dir);
  auto instance = qarn::acquire_single_instance(args);
  if (instance && instance->handed_over()) return 0;
  if (no_ocr)
    options.before_setup = [](qarn::App& app) {
      app.manage(std::make_shared<qarn::commands::WarmupOverride>(qarn::commands::WarmupOverride{[](qarn::App&) {}}));
    };
  auto shell = qarn::start_shell(std::move(args), desktop, qarn::embedded_assets(), options);
  if (!shell) {
    std::fprintf(stderr, "bench driver: %s\n", shell.error().c_str());
    return 101;
  }
  if (instance) (void)qarn::start_listening(std::move(*instance), *(*shell)->app);
  Opener opener{(*shell)->host.get()};
  if (open_all) g_timeout_add(1500, open_next, &opener);
  SettingsTimer timer{(*shell)->host.get(), settings_runs};
  if (settings_runs > 0) g_timeout_add(2, time_settings, &timer);
  int code = desktop.run_loop(*(*shell)->host);
  qarn::save_all_settings_stores(*(*shell)->app);
  (void)shell->release();
  return code;
}
