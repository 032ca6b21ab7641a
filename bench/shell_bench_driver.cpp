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
//                     never built (its share of the idle memory).
//
// It is built beside the program, so it finds the same resources folder.
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <memory>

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

}  // namespace

int main(int argc, char** argv) {
  bool open_all = false, no_ocr = false;
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--open-all") == 0) open_all = true;
    else if (std::strcmp(argv[i], "--no-ocr-warmup") == 0) no_ocr = true;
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
  int code = desktop.run_loop(*(*shell)->host);
  qarn::save_all_settings_stores(*(*shell)->app);
  (void)shell->release();
  return code;
}
