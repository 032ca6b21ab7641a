/*
 * Carries a page's call to the code that answers it. invoke_from_page refuses pages that are not
 * local, hands the program's own commands to invoke_command, and checks the rest against the grant
 * table of the shared AppContext. A granted call then runs as a scheduler task, where run_plugin
 * picks the body by family and name. The task resolves the call's responder with the answer, or
 * tells it that none will come.
 */
#include "bridge/plugin_commands.hpp"

#include <fmt/format.h>

#include <cmath>

#include "bridge/command_table.hpp"
#include "bridge/context.hpp"
#include "core/logging.hpp"
#include "platform/os_integration.hpp"
#include "platform/scheduler.hpp"
#include "platform/window.hpp"
#include "update/updater.hpp"
#include "util/utf8.hpp"
#include "windows/restart.hpp"
#include "windows/window_commands.hpp"

namespace qarn::config {

namespace {

using platform::Window;

Json size_json(platform::PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(platform::PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }

// Turns a platform result into an answer: an error passes through unchanged and f is not called;
// otherwise f converts the value to JSON.
template <class T, class F>
Answer map(Result<T> r, F f) {
  if (!r) return std::unexpected(std::move(r).error());
  return f(*r);
}

// For calls that yield no value: success is answered with JSON null.
Answer null_or(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return Json(nullptr);
}

Json monitor_json(const platform::Monitor& m) {
  return Json{{"name", m.name},
              {"size", size_json(m.size)},
              {"position", position_json(m.position)},
              {"scaleFactor", m.scale_factor}};
}

// Accepts whole numbers from 0 to 4294967295. A missing key, a string, a fraction, -1 or
// 4294967296 all give the same error, so the final cast cannot lose bits.
Result<std::uint32_t> read_u32(const Json& args, const char* key, std::string_view cmd) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > 0xFFFFFFFFll)
    return fail(fmt::format("invalid args `{}` for command `{}`: expected an unsigned 32-bit integer", key, cmd));
  return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

// No conversion takes place: a number or null under the key is an error, as is a missing key. An
// empty string passes.
Result<std::string> read_text(const Json& args, const char* key, std::string_view cmd) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, cmd));
  return it->get<std::string>();
}

// nullopt: no window command of that name is built here.
std::optional<Answer> window_command(App& app, const std::shared_ptr<Window>& w, std::string_view name,
                                     const Json& args, std::string_view key) {
  // Tested before the name, so the branches below can use w freely.
  if (!w) return fail(fmt::format("command {} needs a calling window, but the page is in none", key));
  if (name == "scale_factor") return map(w->scale_factor(), [](double v) { return Json(v); });
  if (name == "inner_size") return map(w->inner_size(), size_json);
  if (name == "outer_size") return map(w->outer_size(), size_json);
  if (name == "inner_position") return map(w->inner_position(), position_json);
  if (name == "outer_position") return map(w->outer_position(), position_json);
  if (name == "is_visible") return map(w->is_visible(), [](bool v) { return Json(v); });
  if (name == "is_focused") return map(w->is_focused(), [](bool v) { return Json(v); });
  if (name == "is_always_on_top") return map(w->is_always_on_top(), [](bool v) { return Json(v); });
  if (name == "title") return map(w->title(), [](std::string v) { return Json(std::move(v)); });
  // A fixed answer; the window is not asked.
  if (name == "theme") return Json("light");
  if (name == "set_size") {
    // Physical pixels, as the window commands use them.
    auto width = QARN_TRY(read_u32(args, "width", key));
    // Both numbers are read before the resize, so a bad height does not leave the window half
    // changed.
    auto height = QARN_TRY(read_u32(args, "height", key));
    return null_or(commands::resize_from_page(app, *w, {width, height}));
  }
  auto* host = app.platform().windows;
  if (name == "available_monitors") {
    Json out = Json::array();
    for (const auto& m : host->monitors()) out.push_back(monitor_json(m));
    return out;
  }
  // Tries in turn the monitor holding the window's top left corner (for current_monitor only), the
  // primary one, then the first listed. Null is answered only when there are no monitors.
  if (name == "primary_monitor" || name == "current_monitor") {
    // Kept in a local because pick points into it until the answer is built.
    auto monitors = host->monitors();
    const platform::Monitor* pick = nullptr;
    if (name == "current_monitor") {
      // If the position cannot be read, pick stays null and the primary monitor is used. The right
      // and bottom edges are exclusive: a monitor at x 1920 with width 1920 holds 1920 to 3839.
      // The sums are 64-bit so that they cannot overflow. Where monitors overlap, the last match
      // wins.
      if (auto pos = w->outer_position())
        for (const auto& m : monitors)
          if (pos->x >= m.position.x && pos->y >= m.position.y && pos->x < std::int64_t{m.position.x} + m.size.width &&
              pos->y < std::int64_t{m.position.y} + m.size.height)
            pick = &m;
    }
    // Does nothing once a monitor is picked; otherwise takes the first one marked primary.
    for (const auto& m : monitors)
      if (!pick && m.primary) pick = &m;
    if (!pick && !monitors.empty()) pick = &monitors.front();
    return pick ? monitor_json(*pick) : Json(nullptr);
  }
  if (name == "get_all_windows") {
    Json out = Json::array();
    for (const auto& win : host->windows()) out.push_back(win->label());
    return out;
  }
  // Lets run_plugin carry on to its closing "not built yet" answer, as opposed to an error from a
  // command that did run.
  return std::nullopt;
}

// nullopt: the call never answers (restart).
std::optional<Answer> run_plugin(App& app, const AppContext& ctx, const PageCall& call, std::string_view family,
                                 std::string_view name) {
  // invoke_from_page has already checked the grant for this key, so the branches below only choose
  // a body and read its arguments.
  const std::string& key = call.command;
  const Json& args = call.args;
  auto* host = app.platform().windows;
  if (family == "window")
    if (auto answer = window_command(app, call.window, name, args, key)) return answer;
  if (family == "event") {
    if (name == "emit") {
      auto event = QARN_TRY(read_text(args, "event", key));
      // A missing payload is sent as null. The contains test must come first, since args is const
      // and indexing it cannot add the key.
      Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
      return null_or(emit_event(app, event, payload));
    }
    if (name == "emit_to") {
      auto target = QARN_TRY(read_text(args, "target", key));
      auto event = QARN_TRY(read_text(args, "event", key));
      // This path gives the event straight to the host instead of going through emit_event, so the
      // name is checked here.
      if (!is_valid_event_name(event))
        return fail(
            fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", utf8::excerpt(event)));
      Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
      return null_or(host->deliver_event_to(target, event, to_json_text(payload)));
    }
    // Listening happens inside the page: every event reaches every view.
    if (name == "listen" || name == "unlisten") return Json(nullptr);
  }
  if (family == "app") {
    if (name == "version") return Json(ctx.config.version);
    if (name == "name") return Json(ctx.config.product_name);
    if (name == "identifier") return Json(ctx.config.identifier);
    if (name == "framework_version") return Json("1.0.0");
    if (name == "bundle_type") return Json(nullptr);
  }
  if (family == "autostart") {
    auto* os = app.platform().os;
    // Null on a desktop without this integration; the calls below need it.
    if (!os) return Answer(fail("autostart", "this desktop has no start with the system"));
    if (name == "is_enabled") return map(os->autostart_is_enabled(), [](bool v) { return Json(v); });
    if (name == "disable") return null_or(os->autostart_disable());
    if (name == "enable") return null_or(os->autostart_enable());
  }
  if (family == "opener" && name == "open_url") {
    auto url = QARN_TRY(read_text(args, "url", key));
    // The grant for open_url covers only the command; the address itself must pass the opener's
    // patterns as well.
    if (!opener_allows(ctx.grants, url))
      return Answer(fail(fmt::format("Not allowed to open url {}", utf8::excerpt(url))));
    return null_or(host->open_external_uri(url));
  }
  if (family == "process" && name == "restart") {
    // After an update the program at the install path is the new one; the
    // running executable's own path now names the replaced tree.
    auto installed = update::installed_program(app);
    // When no installed program is found, an empty path is passed on. Only a failed restart is
    // answered; after a successful one the page gets no answer.
    if (auto restarted = restart_application(app, installed.value_or(std::filesystem::path())); !restarted)
      return Answer(fail(key, restarted.error()));
    return std::nullopt;
  }
  if (family == "updater" && (name == "check" || name == "download_and_install")) {
    // Worked out anew for each call, so settings placed in the application later are picked up.
    auto settings = updater_settings(app, ctx);
    if (name == "check") return update::check_for_update(app, settings);
    return update::download_and_install(app, settings, args);
  }
  // FIXME: the remaining plug-in families land with their own subsystems.
  return Answer(fail(fmt::format("{} is not built yet", key)));
}

}  // namespace

// Settings placed in the application's state replace everything derived here. Otherwise they come
// from the updater section of the configuration, the running program and the data directory, and
// whatever is missing keeps its default.
update::UpdaterSettings updater_settings(App& app, const AppContext& ctx) {
  if (auto placed = app.state<update::UpdaterSettings>()) return *placed;
  update::UpdaterSettings s;
  if (auto u = ctx.config.plugins.find("updater"); u != ctx.config.plugins.end() && u->is_object()) {
    // Entries that are not strings are skipped. use_backend fills this list, and leaves it empty
    // when there is no backend.
    if (auto e = u->find("endpoints"); e != u->end() && e->is_array())
      for (const auto& url : *e)
        if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
    if (auto k = u->find("pubkey"); k != u->end() && k->is_string()) s.public_key = k->get<std::string>();
  }
  s.current_version = ctx.config.version;
  // The first part is the root of the installation, the second the program itself.
  if (auto running = update::running_program()) {
    s.install_root = running->first;
    s.program = running->second;
  }
  if (auto data = app.app_data_dir()) s.download_dir = *data / "updates";
  return s;
}

void invoke_from_page(App& app, PageCall call) {
  // Copied before call is moved from, so that the early refusals below can still answer.
  auto responder = call.responder;
  auto answer = [&](Answer a) {
    if (responder) responder->resolve(std::move(a));
  };
  // Comes before the split by prefix, so it also covers the program's own commands, which do not
  // pass through the grant table.
  if (!call.local) {
    answer(fail(fmt::format("Command {} not allowed by ACL", call.command)));
    return;
  }
  constexpr std::string_view prefix = "plugin:";
  // Anything without the prefix is one of the program's own commands. invoke_command also answers
  // unknown names, so nothing is left to do here.
  if (call.command.compare(0, prefix.size(), prefix) != 0) {
    Invocation inv;
    inv.command = std::move(call.command);
    inv.args = std::move(call.args);
    inv.window = std::move(call.window);
    inv.responder = std::move(call.responder);
    invoke_command(app, std::move(inv));
    return;
  }
  // The shell places its context; an application built without one (the
  // harness, a test) gets the built-in one, kept with it like the shell's.
  auto ctx = app.state<AppContext>();
  if (!ctx) {
    (void)app.manage(std::make_shared<AppContext>(build_context({})));
    // Read back, so that this call uses the context the application holds.
    ctx = app.state<AppContext>();
  }
  const AppContext& c = *ctx;
  // A page outside any window gets an empty label, which matches none of the exact labels in the
  // built-in grants and is therefore refused.
  const std::string label = call.window ? call.window->label() : std::string();
  if (auto ok = check_plugin_call(c.grants, call.command, label, call.local); !ok) {
    answer(std::unexpected(std::move(ok).error()));
    return;
  }
  // Missing or odd arguments become an empty object, so the bodies can look up keys and report the
  // one they lack.
  if (!call.args.is_object()) call.args = Json::object();
  // Must be worked out before call is moved into the task below.
  const bool blocking = std::string_view(call.command).starts_with("plugin:updater|") ||
                        std::string_view(call.command).starts_with("plugin:opener|");
  // c refers to the object that ctx owns, so ctx is captured too and keeps it alive until the task
  // ends. app is held by reference and must outlive the task.
  auto task = [&app, &c, ctx, call = std::move(call)] {
    // 7 is the length of "plugin:". For "plugin:window|title" the rest is "window|title", with the
    // bar at 6. The bar is there because only keys from the grant table get this far, and each of
    // those is built with one.
    std::string_view rest = std::string_view(call.command).substr(7);
    auto bar = rest.find('|');
    std::optional<Answer> a;
    try {
      a = run_plugin(app, c, call, rest.substr(0, bar), rest.substr(bar + 1));
    } catch (const std::exception& e) {
      // An exception becomes a failed answer, so the page is not left waiting and the scheduler
      // does not see the throw.
      log_panic(fmt::format("command {}: {}", call.command, e.what()));
      a = Answer(fail(fmt::format("command {} failed: {}", call.command, e.what())));
    }
    if (!call.responder) return;
    // Empty only when run_plugin said the call never answers, which is a restart under way.
    if (a) {
      call.responder->resolve(std::move(*a));
    } else {
      call.responder->no_answer();
    }
  };
  // The updater waits on the network for minutes, the opener a moment for a
  // browser that refuses to run: they run on the blocking pool, so that
  // window commands never wait behind them.
  if (blocking) {
    app.scheduler().spawn_blocking(std::move(task));
  } else {
    app.scheduler().spawn_task(std::move(task));
  }
}

}  // namespace qarn::config
