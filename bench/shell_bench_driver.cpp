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
//                     sections in the document, then two animation frames,
//                     as the page's own clock notes them) is printed, and the
//                     window is destroyed again, as "Done" does. Then the
//                     program ends;
//   --breakdown       with --time-settings: also the page's time origin, its
//                     document loaded, the sections, the first frame and any
//                     performance marks the page set, in ms after the call;
//   --snipes N        once `main` is shown, main's page sends start_snipe as
//                     the snipe shortcut does and, once the sniper's page is
//                     up, Escape is pressed in it (the page's own cancel:
//                     shortcuts back, close_window), N times, 3 s apart;
//                     then the program idles, as a user's would after a few
//                     cancelled snipes.
//
// It is built beside the program, so it finds the same resources folder.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/single_instance.hpp"
#include "app/startup.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "net/http_client.hpp"
#include "platform/gtk/desktop_services.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/gtk_test_hooks.hpp"
#include "store/settings_store.hpp"
#include "windows/upcalls.hpp"
#include "windows/window_commands.hpp"

namespace {

// What main's page sends, one call a step.
constexpr const char* kSteps[] = {
    "show_flyout\", args: {x: 700, y: 400, width: 170, height: 120, payload: {kind: 'menu', items: [], reqId: "
    "'bench'}}",
    "open_history\", args: {}",
    "open_settings\", args: {}",
    "start_snipe\", args: {}",
    "start_screen_capture_choice\", args: {}",
    "open_updater\", args: {}",
    "show_main_window\", args: {}",
};

// The benchmark's calls come from main's page, once it is on screen.
bool main_shown(qarn::platform::WindowHost& host) {
  auto main = host.get_window("main");
  return main && main->is_visible().value_or(false);
}

struct Opener {
  qarn::platform::WindowHost* host;
  std::size_t step = 0;
  bool started = false;
};

gboolean open_next(gpointer data) {
  auto* o = static_cast<Opener*>(data);
  if (!o->started) {
    if (!main_shown(*o->host)) return G_SOURCE_CONTINUE;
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
  bool breakdown = false;
  int state = 0;  // 0 wait for main, 1 open, 2 wait for the paint, 3 pause
  bool asking = false;
  gint64 t0 = 0, pause_until = 0, next_ask = 0;
  double t0_wall_ms = 0;
  std::vector<double> times;
};

// The page itself notes when its sections appear (a mutation observer) and the end of the second
// animation frame after that, in wall-clock milliseconds; the driver only collects the note, so
// how often it asks adds nothing to the figure. Until the observer is in this document it asks
// every 2 ms; after that every 20 ms, so its own script runs do not compete with the page's work.
constexpr const char* kPaintedProbe =
    "(() => { const w = window; const now = () => performance.timeOrigin + performance.now();"
    " if (!w.__bench) { w.__bench = {}; const b = w.__bench;"
    "  const seen = () => { if (b.sections || !document.querySelector('[data-view=\"settings\"] "
    "[data-section=\"system\"]')) return;"
    "   b.sections = now(); requestAnimationFrame(() => { b.frame1 = now(); requestAnimationFrame(() => { b.painted = "
    "now(); }); }); };"
    "  seen(); if (!b.sections) { const o = new MutationObserver(() => { seen(); if (b.sections) o.disconnect(); });"
    "   o.observe(document, {childList: true, subtree: true}); } }"
    " const b = w.__bench; if (!b.painted) return {installed: true};"
    " const nav = performance.getEntriesByType('navigation')[0] || {};"
    " const marks = performance.getEntriesByType('mark').map(r => [r.name, Math.round(performance.timeOrigin + "
    "r.startTime)]);"
    " return ({painted: b.painted, sections: b.sections, frame1: b.frame1, origin: performance.timeOrigin,"
    "  loaded: performance.timeOrigin + (nav.domContentLoadedEventEnd || 0), marks}); })()";

double json_number(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const auto at = json.find(k);
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + k.size());
}

gboolean time_settings(gpointer data) {
  auto* t = static_cast<SettingsTimer*>(data);
  const gint64 now = g_get_monotonic_time();
  if (t->state == 0) {
    if (!main_shown(*t->host)) return G_SOURCE_CONTINUE;
    t->pause_until = now + 1'000'000;
    t->state = 3;
  } else if (t->state == 3) {
    if (now < t->pause_until) return G_SOURCE_CONTINUE;
    if (static_cast<int>(t->times.size()) >= t->runs) {
      std::vector<double> sorted = t->times;
      std::sort(sorted.begin(), sorted.end());
      std::fprintf(
          stderr,
          "bench driver: settings painted after open_settings: first %.1f ms, median %.1f ms, max %.1f ms (%zu runs)\n",
          t->times.front(), sorted[sorted.size() / 2], sorted.back(), sorted.size());
      t->host->request_exit(0);
      return G_SOURCE_REMOVE;
    }
    t->state = 1;
  } else if (t->state == 1) {
    t->t0 = g_get_monotonic_time();
    t->t0_wall_ms = g_get_real_time() / 1000.0;
    t->next_ask = 0;
    qarn::platform::gtk::evaluate_for_tests(
        *t->host, "main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'open_settings', args: {}}); true",
        [](bool, std::string) {});
    t->state = 2;
  } else if (t->state == 2 && !t->asking && now >= t->next_ask && t->host->get_window("settings")) {
    t->asking = true;
    qarn::platform::gtk::evaluate_for_tests(*t->host, "settings", kPaintedProbe, [t](bool ok, std::string v) {
      t->asking = false;
      if (!ok || t->state != 2) return;
      if (v.find("installed") != std::string::npos) {
        t->next_ask = g_get_monotonic_time() + 20'000;
        return;
      }
      if (v.find("painted") == std::string::npos) return;
      const double painted = json_number(v, "painted");
      const double ms = painted - t->t0_wall_ms;
      t->times.push_back(ms);
      std::fprintf(stderr, "bench driver: settings painted %.1f ms after open_settings (noticed after %.1f ms)\n", ms,
                   (g_get_monotonic_time() - t->t0) / 1000.0);
      if (t->breakdown) {
        const double t0 = t->t0_wall_ms;
        std::fprintf(stderr, "  page origin %.0f, loaded %.0f, sections %.0f, frame 1 %.0f, frame 2 %.0f ms; marks:",
                     json_number(v, "origin") - t0, json_number(v, "loaded") - t0, json_number(v, "sections") - t0,
                     json_number(v, "frame1") - t0, painted - t0);
        // [["name", time], ...]: the page's own performance marks, if a build sets any
        for (auto at = v.find("[\"", v.find("\"marks\"")); at != std::string::npos; at = v.find("[\"", at + 2)) {
          const auto name_end = v.find('"', at + 2);
          std::fprintf(stderr, " %.12s %.0f", v.substr(at + 2, name_end - at - 2).c_str(),
                       std::atof(v.c_str() + name_end + 2) - t0);
        }
        std::fprintf(stderr, "\n");
      }
      if (auto w = t->host->get_window("settings")) (void)w->destroy();
      t->pause_until = g_get_monotonic_time() + 500'000;
      t->state = 3;
    });
  }
  return G_SOURCE_CONTINUE;
}

// Opens the sniper and cancels it from its page, `left` times.
struct Sniper {
  qarn::platform::WindowHost* host;
  int left = 0;
  bool started = false;
  bool open = false;
};

gboolean snipe_next(gpointer data) {
  auto* s = static_cast<Sniper*>(data);
  if (!s->started) {
    if (!main_shown(*s->host)) return G_SOURCE_CONTINUE;
    s->started = true;
    return G_SOURCE_CONTINUE;
  }
  if (s->open) {
    s->open = false;
    if (!s->host->get_window("sniper")) {
      std::fprintf(stderr, "bench driver: the sniper did not open\n");
    } else {
      qarn::platform::gtk::evaluate_for_tests(
          *s->host, "sniper", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); true",
          [](bool ok, std::string text) {
            if (!ok) std::fprintf(stderr, "bench driver: Escape in the sniper: %s\n", text.c_str());
          });
    }
    return --s->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  qarn::platform::gtk::evaluate_for_tests(
      *s->host, "main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'start_snipe', args: {}}); true",
      [](bool, std::string) {});
  s->open = true;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  bool open_all = false, no_ocr = false, breakdown = false;
  int settings_runs = 0;
  int snipes = 0;
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--open-all") == 0) open_all = true;
    else if (std::strcmp(argv[i], "--no-ocr-warmup") == 0) no_ocr = true;
    else if (std::strcmp(argv[i], "--time-settings") == 0 && i + 1 < argc) settings_runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--breakdown") == 0) breakdown = true;
    else if (std::strcmp(argv[i], "--snipes") == 0 && i + 1 < argc) snipes = std::atoi(argv[++i]);
    else args.push_back(argv[i]);
  }
  qarn::DesktopBackend desktop;
  desktop.open = qarn::platform::gtk::open_gtk_host;
  desktop.run_loop = qarn::platform::gtk::run_gtk_loop;
  desktop.services = qarn::platform::gtk::open_desktop_services;

  // The start of qarn::run.
  qarn::limit_heap_arenas();
  auto data_dir = qarn::default_app_data_dir();
  qarn::StartOptions options;
  options.acceleration_off = qarn::apply_acceleration_preread(data_dir);
  auto instance = qarn::acquire_single_instance(args);
  if (instance && instance->handed_over()) return 0;
  qarn::http_global_init();
  if (no_ocr)
    options.before_setup = [](qarn::App& app) {
      auto calls = qarn::window_upcalls(app);
      calls.warm_up_recognition = nullptr;
      qarn::give_window_upcalls(app, std::move(calls));
    };
  auto shell = qarn::start_shell(std::move(args), desktop, qarn::embedded_assets(), options);
  if (!shell) {
    std::fprintf(stderr, "bench driver: %s\n", shell.error().text.c_str());
    return 101;
  }
  if (instance) (void)qarn::start_listening(std::move(*instance), *(*shell)->app);
  Opener opener{(*shell)->host.get()};
  if (open_all) g_timeout_add(1500, open_next, &opener);
  Sniper sniper{(*shell)->host.get(), snipes};
  if (snipes > 0) g_timeout_add(1500, snipe_next, &sniper);
  SettingsTimer timer{(*shell)->host.get(), settings_runs, breakdown};
  if (settings_runs > 0) g_timeout_add(2, time_settings, &timer);
  int code = desktop.run_loop(*(*shell)->host);
  qarn::save_all_settings_stores(*(*shell)->app);
  (void)shell->release();
  return code;
}
