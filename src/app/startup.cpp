#include "app/startup.hpp"

#include <malloc.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include <chrono>
#include <cstring>

#include "ai/service_state.hpp"
#include "app/signals.hpp"
#include "app/single_instance.hpp"
#include "app/startup_migration.hpp"
#include "bridge/context.hpp"
#include "bridge/plugin_commands.hpp"
#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/window_labels.hpp"
#include "input/clipboard_listener.hpp"
#include "input/global_shortcut.hpp"
#include "net/http_client.hpp"
#include "ocr/lifetime.hpp"
#include "platform/window.hpp"
#include "store/settings.hpp"
#include "update/install.hpp"
#include "update/updater.hpp"
#include "util/fd.hpp"
#include "util/ordered_json.hpp"
#include "util/private_dir.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"
#include "util/xdg_dirs.hpp"
#include "windows/overlays.hpp"
#include "windows/tray.hpp"
#include "windows/upcalls.hpp"
#include "windows/webview_recovery.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_events.hpp"

namespace qarn {

namespace {
constexpr std::string_view kDisableGpu = "--disable-gpu";
}

bool acceleration_off_from_bytes(std::string_view bytes) {
  if (bytes.size() > kPreReadLimit) return false;
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("hardware_acceleration");
  return it != doc->end() && it->is_boolean() && !it->get<bool>();
}

bool read_acceleration_off(const std::optional<std::filesystem::path>& settings_file) {
  if (!settings_file) return false;
  // A FIFO or a device at the settings path must not hold up the start.
  auto bytes = read_regular_file(*settings_file, kPreReadLimit);
  return bytes && acceleration_off_from_bytes(*bytes);
}

EnvEdit edit_browser_args(bool acceleration_off, const char* current) {
  const bool set = current != nullptr;
  const std::string_view value = set ? std::string_view(current) : std::string_view{};
  const bool valid = set && utf8::is_valid(value);
  if (acceleration_off) {
    if (!set || !valid || value.empty()) return {EnvEdit::Set, std::string(kDisableGpu)};
    return {EnvEdit::Set, std::string(value) + " " + std::string(kDisableGpu)};
  }
  if (!set || !valid) return {EnvEdit::Keep, {}};
  if (value == kDisableGpu) return {EnvEdit::Remove, {}};
  const std::string suffix = " " + std::string(kDisableGpu);
  if (value.size() >= suffix.size() && value.substr(value.size() - suffix.size()) == suffix) {
    std::string rest(value.substr(0, value.size() - suffix.size()));
    if (rest.empty()) return {EnvEdit::Remove, {}};
    return {EnvEdit::Set, rest};
  }
  return {EnvEdit::Keep, {}};
}

bool apply_acceleration_preread(const std::optional<std::filesystem::path>& app_data_dir) {
  std::optional<std::filesystem::path> file;
  if (app_data_dir) file = *app_data_dir / "mirel_focus.json";
  const bool off = read_acceleration_off(file);
  EnvEdit edit = edit_browser_args(off, std::getenv(kBrowserArgsVar));
  if (edit.kind == EnvEdit::Set) ::setenv(kBrowserArgsVar, edit.value.c_str(), 1);
  if (edit.kind == EnvEdit::Remove) ::unsetenv(kBrowserArgsVar);
  return off;
}

namespace {

// Runs fn on a thread with an 8 MiB stack and waits for it.
Status run_on_big_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack", errno_text(rc));
  pthread_setname_np(thread, "context-build");
  pthread_join(thread, nullptr);
  return {};
}

// Without HOME or the XDG folders the web engine's files go to this user's
// own checked folder, never straight into the shared temporary folder; with
// not even that, the engine keeps them in its default place.
std::filesystem::path private_fallback_dir() {
  auto dir = private_temp_dir();
  return dir ? *dir : std::filesystem::path();
}

std::filesystem::path cache_base() { return xdg_dirs_from_env().cache_home.value_or(private_fallback_dir()); }

}  // namespace

std::filesystem::path webview_data_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (app_data_dir) return *app_data_dir / "webview";
  auto base = private_fallback_dir();
  return base.empty() ? base : base / kAppIdentifier / "webview";
}

std::filesystem::path webview_cache_dir() {
  auto base = cache_base();
  return base.empty() ? base : base / kAppIdentifier / "webview";
}

namespace {

platform::ServedPage to_page(config::ServedAsset a) {
  return {std::move(a.content_type), std::move(a.body), std::move(a.csp)};
}

void handle_page_message(App& app, platform::PageMessage m) {
  auto reply = m.reply;
  auto msg = parse_json(m.message_json);
  if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    reply(false, to_json_text(failure_json(fail("invalid invoke message: expected {cmd, args}").error())));
    return;
  }
  config::PageCall call;
  call.command = (*msg)["cmd"].get<std::string>();
  if (auto it = msg->find("args"); it != msg->end() && !it->is_null()) call.args = *it;
  call.window = std::move(m.window);
  call.local = m.local;
  call.responder = std::make_shared<Responder>(
      [reply](Answer a) {
        // A failure goes as its JSON, so that its kind travels beside the text.
        if (a) {
          reply(true, to_json_text(*a));
        } else {
          reply(false, to_json_text(failure_json(a.error())));
        }
      },
      [] {});
  config::invoke_from_page(app, std::move(call));
}

}  // namespace

namespace {

// The log file and its fatal-error hook come first, so that every later
// step's failure reaches the log; the handle lives as long as the app.
void start_logging(App& app) {
  LogHandle log = init_logging(app);
  install_panic_hook();
  app.manage(std::make_shared<LogHandle>(log));
  if (auto kind = app.platform().session)
    log_record(LogLevel::Info, "qarn::startup", platform::session_log_text(*kind));
}

void record_start_time(App& app) {
  // The scheduler's clock, which the start grace is later read against.
  auto seconds = std::max<std::int64_t>(0, app.scheduler().system_now_ms() / 1000);
  app.manage(std::make_shared<AppStartTime>(AppStartTime{static_cast<std::uint64_t>(seconds)}));
}

// Registered before the setup step goes on, so a press right after start
// already works.
void register_shortcuts_now(App& app) {
  (void)app.runtime().block_on([&app] { init_shortcuts(app); });
}

// On its own thread, which lives as long as the process; a desktop without
// a clipboard has nothing to watch.
void start_clipboard_watch_if_any(App& app) {
  if (app.platform().clipboard) start_clipboard_watch(app);
}

// A start with --minimized keeps `main` hidden until it is summoned.
void set_launch_flag(App& app) {
  bool minimized = false;
  for (const auto& a : app.args())
    if (a == "--minimized") minimized = true;
  app.flags().show_on_ready.store(!minimized);
}

// The stored window preferences take effect before the page first asks.
void apply_window_preferences(App& app) {
  app.flags().keep_open.store(keep_open_enabled(app));
  if (!ghost_always_on_top_enabled(app)) commands::apply_main_always_on_top(app, false);
}

}  // namespace

Status setup_app(App& app) {
  start_logging(app);
  // Its outcome is ignored: a link that cannot be registered only means
  // sign-in links open elsewhere.
  register_url_scheme(app);
  record_start_time(app);
  create_ai_service_state(app);
  register_shortcuts_now(app);
  start_clipboard_watch_if_any(app);
  QARN_TRY_STATUS(build_tray(app));
  // The engine is built in the background so the first recognition is quick.
  commands::start_recognition_warmup(app);
  set_launch_flag(app);
  apply_window_preferences(app);
  migrate_legacy_autostart(app);
  // A crashed web process of `main` is reloaded instead of freezing it.
  if (auto main = find_window(app, labels::kMain)) install_webview_recovery(app, main);
  // The tree an update replaced was kept until this, its successor,
  // started; what a killed update left goes too.
  app.scheduler().spawn_blocking([&app] {
    if (auto running = update::running_program()) update::remove_replaced_tree(running->first);
    if (auto ctx = app.state<config::AppContext>())
      update::remove_update_leftovers(app, config::updater_settings(app, *ctx));
  });
  return {};
}

Result<std::unique_ptr<Shell>> start_shell(std::vector<std::string> args, const DesktopBackend& backend,
                                           config::AssetSource assets, StartOptions options) {
  auto shell = std::make_unique<Shell>();
  std::string panic;
  QARN_TRY_STATUS(run_on_big_stack([&] {
    try {
      shell->context = std::make_shared<config::AppContext>(config::build_context(std::move(assets)));
    } catch (const std::exception& e) {
      panic = e.what();
    }
  }));
  if (!shell->context) return fail("the generated application context panicked during creation", panic);
  auto hosted = config::read_backend_config(options.backend_sources ? *options.backend_sources
                                                                    : config::default_backend_config_sources());
  for (const auto& problem : hosted.problems) std::fprintf(stderr, "[backend-config] %s\n", problem.c_str());
  config::use_backend(*shell->context, hosted.config);

  auto data_dir = options.app_data_dir ? options.app_data_dir : default_app_data_dir();
  auto app_slot = std::make_shared<App*>(nullptr);
  platform::WebViewOptions wv;
  wv.acceleration_off = options.acceleration_off;
  wv.args = args;
  wv.data_dir = webview_data_dir(data_dir);
  wv.cache_dir = webview_cache_dir();
  // The web engine would make them open to every user (0755), and they hold
  // the pages' storage: closed to others, as every folder of our data is.
  for (const auto* dir : {&wv.data_dir, &wv.cache_dir})
    if (!dir->empty()) (void)make_private_dirs(*dir);
  wv.page_globals = to_json_text(Json{{"backend", config::backend_page_value(shell->context->backend)}});
  std::shared_ptr<const config::AppContext> ctx = shell->context;
  wv.serve = [ctx, app_slot](const std::string& path) -> Result<platform::ServedPage> {
    // The overlays' pictures of the screen, kept by the core rather than the asset table.
    if (*app_slot)
      if (auto backdrop = serve_overlay_backdrop(**app_slot, path)) return std::move(*backdrop);
    auto a = config::serve_asset(ctx->assets, ctx->config.csp, path);
    if (!a) return std::unexpected(std::move(a).error());
    return to_page(std::move(*a));
  };
  wv.on_message = [app_slot](platform::PageMessage m) {
    if (!*app_slot) {
      m.reply(false, to_json_text(failure_json(fail("the application is starting").error())));
      return;
    }
    handle_page_message(**app_slot, std::move(m));
  };
  wv.on_desktop_lost = [](std::string_view why, bool ending_now) {
    log_record(LogLevel::Error, "qarn::desktop", why);
    // The process ends without the quit's own flush.
    if (ending_now) flush_log();
  };
  wv.open_link = [app_slot, ctx](const std::string& uri) {
    if (!*app_slot || !config::opener_allows(ctx->grants, uri)) return;
    (void)(*app_slot)->platform().windows->open_external_uri(uri);
  };

  auto opened = QARN_TRY(backend.open(std::move(wv)));
  shell->host = std::move(opened.host);
  platform::Platform p;
  if (backend.services) shell->services = backend.services(p);
  p.windows = shell->host.get();
  p.web_process = opened.web_process;
  shell->app = std::make_unique<App>(
      p, AppPaths{data_dir, options.resource_dir ? options.resource_dir : default_resource_dir()}, std::move(args));
  App& app = *shell->app;
  app.manage(shell->context);
  // What the windows ask of the areas above them: the shortcuts again after
  // a secondary window ends; the engine's warm-up, which the setup step and
  // every overlay start (a test gives its own in before_setup).
  give_window_upcalls(
      app, {.reload_shortcuts = [](App& a) { (void)reload_shortcuts(a); },
            .warm_up_recognition = spawn_ocr_warmup,
            .shortcut_status = [](App& a) { return shortcut_status(a); }});
  *app_slot = &app;
  shell->host->set_window_event_handler([&app](const std::shared_ptr<platform::Window>& w, platform::WindowEvent& ev) {
    handle_window_event(app, w, ev);
  });
  install_main_always_on_top(app, commands::apply_main_always_on_top);
  if (options.before_setup) options.before_setup(app);

  // The main window of the configuration, created hidden before the setup step.
  for (const auto& w : shell->context->config.windows) {
    auto created = shell->host->create_window(w);
    if (!created) return fail("create window '" + w.label + "'", created.error());
  }
  if (options.run_setup) {
    if (auto s = setup_app(app); !s) {
      std::string msg = "Failed to setup app: error encountered during setup hook: " + s.error().text;
      log_panic(msg);
      return fail(msg);
    }
  }
  return shell;
}

void shut_down(App& app) {
  save_all_settings_stores(app);
  if (auto log = app.state<LogHandle>(); log && *log) log->writer->flush();
}

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, 2); }

int run(int argc, char** argv, const DesktopBackend& backend, config::AssetSource assets) {
  limit_heap_arenas();
  auto data_dir = default_app_data_dir();
  bool off = apply_acceleration_preread(data_dir);
  std::vector<std::string> args(argv, argv + argc);
  // Nothing of ours goes into a data folder that another user owns or may
  // write: a link planted there would take our writes elsewhere.
  if (data_dir) {
    std::error_code ec;
    if (auto usable = make_private_data_dir(*data_dir); !usable && std::filesystem::exists(*data_dir, ec)) {
      std::fprintf(stderr, "qarn: %s; not starting\n", usable.error().text.c_str());
      return 1;
    }
  }
  // A second launch hands its arguments to the running instance and ends.
  auto instance = acquire_single_instance(args);
  if (!instance) return end_unchecked_launch(instance.error().text);
  if (instance->role() != SingleInstance::Role::First) return end_second_launch(*instance, args.size());
  // Before the first thread of the program: libcurl's global set-up must
  // not run beside other threads (the start's update check ran it on a
  // worker). About 10 ms here; a second launch never pays it.
  http_global_init();
  StartOptions options;
  options.acceleration_off = off;
  auto shell = start_shell(std::move(args), backend, std::move(assets), options);
  if (!shell) {
    std::fprintf(stderr, "qarn: %s\n", shell.error().text.c_str());
    return 101;
  }
  if (auto listening = start_listening(std::move(*instance), *(*shell)->app); !listening)
    std::fprintf(stderr, "qarn: later launches cannot hand over to this one: %s\n", listening.error().text.c_str());
  if (auto caught = quit_on_signals(*(*shell)->app); !caught)
    std::fprintf(stderr, "qarn: a logout or an interrupt will end the program unsaved: %s\n", caught.error().text.c_str());
  int code = backend.run_loop(*(*shell)->host);
  shut_down(*(*shell)->app);
  // Threads still at work (the clipboard watch, a warm-up building the
  // engine, a request in flight) hold the application and use libraries
  // whose exit handlers would tear their state down beneath them (a crash
  // at Quit). What the user owns is saved and flushed above, so the process
  // ends here without running those handlers.
  (void)shell->release();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qarn
