#pragma once
// What the desktop tests' fixture and the benchmarks that walk through the
// real program on the desktop share: the program started on the gtk backend
// with the stand-ins they ask for and ended the same way each time, the
// keyring of the test session, running a script in one of its windows and
// waiting for a condition there, and the hosted backend's AI proxy as a
// loopback stand-in answers it. Free of the test framework, so that a
// benchmark includes it too.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/service_state.hpp"
#include "app/startup.hpp"
#include "bridge/backend_config.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "fakes/loopback_server.hpp"
#include "input/clipboard_listener.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/testing/gtk_test_hooks.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "update/updater.hpp"
#include "util/ordered_json.hpp"
#include "windows/upcalls.hpp"
#include "windows/window_commands.hpp"

namespace qarn::testing {

inline SecretServiceCredentialStore& flow_keyring() {
  static SecretServiceCredentialStore store;
  return store;
}

// How a test or benchmark starts its program; everything has the common default.
struct DesktopStart {
  std::vector<std::string> args{"qarn"};
  config::AssetSource assets;
  // The keyring of the test session as the credential store.
  bool keyring = false;
  // The real recognition warm-up instead of one that does nothing.
  bool real_warmup = false;
  // The desktop's other services (tray, hot keys, capture).
  std::function<void(platform::Platform&)> services;
  // More stand-ins, placed before the setup step.
  std::function<void(App&)> before_setup;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<config::BackendConfigSources> backend_sources;
  // The own-key providers' requests go to this loopback origin.
  std::optional<AiEndpoints> ai;
  // The application's network trust (the CA of a loopback HTTPS fake).
  std::optional<NetworkTrust> trust;
  // The update checks ask this feed (a loopback stand-in), never the release feed.
  std::optional<std::string> update_feed;
};

// The program on the display, its data in data_dir; the error text when it
// could not start.
inline Result<std::unique_ptr<Shell>> open_desktop(DesktopStart s, const std::filesystem::path& data_dir) {
  DesktopBackend b;
  b.open = platform::gtk::open_gtk_host;
  b.run_loop = platform::gtk::run_gtk_loop;
  b.services = [keyring = s.keyring, more = std::move(s.services)](platform::Platform& p) -> std::shared_ptr<void> {
    if (keyring) p.credentials = &flow_keyring();
    if (more) more(p);
    return nullptr;
  };
  StartOptions o;
  o.app_data_dir = data_dir;
  o.resource_dir = s.resource_dir;
  o.backend_sources = s.backend_sources;
  o.before_setup = [real_warmup = s.real_warmup, ai = std::move(s.ai), trust = std::move(s.trust),
                    feed = std::move(s.update_feed), more = std::move(s.before_setup)](App& app) {
    if (!real_warmup) {
      auto calls = window_upcalls(app);
      calls.warm_up_recognition = nullptr;
      give_window_upcalls(app, std::move(calls));
    }
    // Before the setup step creates the AI state: it keeps this one.
    if (trust) app.manage(std::make_shared<NetworkTrust>(*trust));
    if (ai) create_ai_service_state(app, *ai);
    if (feed) {
      update::UpdaterSettings updates;
      updates.endpoints = {*feed};
      updates.current_version = "0.0.0";
      app.manage(std::make_shared<update::UpdaterSettings>(std::move(updates)));
    }
    if (more) more(app);
  };
  return start_shell(std::move(s.args), b, std::move(s.assets), std::move(o));
}

// Ends the program so that no window, thread or log sink outlives it.
inline void close_desktop(std::unique_ptr<Shell>& shell) {
  if (shell) {
    // The clipboard watch thread, where a clipboard is watched at all
    // (the tests' start gives none), holds the application until its one
    // poll is over.
    if (shell->app && shell->app->platform().clipboard) platform::gtk::pump_until([] { return false; }, 300);
    shell.reset();
  }
  platform::gtk::pump_until([] { return false; }, 50);
}

inline bool window_visible(platform::WindowHost& host, const std::string& label) {
  auto w = host.get_window(label);
  return w && w->is_visible().value_or(false);
}

// The script's value as text, "error: …" when it threw, "timeout" without an answer.
// An answer that comes after the timeout lands in the shared value, not in a frame that is gone.
inline std::string run_in(platform::WindowHost& host, const std::string& label, const std::string& script) {
  auto out = std::make_shared<std::optional<std::string>>();
  platform::gtk::evaluate_for_tests(host, label, script, [out](bool ok, std::string v) { *out = ok ? v : "error: " + v; });
  platform::gtk::pump_until([&] { return out->has_value(); }, 10000);
  return out->value_or("timeout");
}

inline bool until_in(platform::WindowHost& host, const std::string& label, const std::string& condition,
                     int ms = 20000) {
  return platform::gtk::pump_until([&] { return run_in(host, label, "!!(" + condition + ")") == "true"; }, ms);
}

// The condition that a window's page shows its view.
inline std::string view_of(const std::string& label) {
  return "document.querySelector('[data-view=\"" + label + "\"]')";
}

// The hosted backend's AI proxy: a screen batch gets each segment's
// translation from `segment`, any other call the translation `text`.
inline fakes::ScriptedReply proxy_reply(const fakes::RecordedRequest& r,
                                        const std::function<std::string(const std::string&)>& segment,
                                        const std::string& text) {
  Json result;
  auto body = parse_json(r.body);
  if (body && body->is_object() && body->value("action", "") == "translate-screen") {
    Json list = Json::array();
    for (const auto& s : (*body)["segments"])
      list.push_back({{"id", s.value("id", "")}, {"translation", segment(s.value("text", ""))}});
    result = {{"translations", list}};
  } else {
    result = {{"translation", text},
              {"detected_source_lang", "English"},
              {"hazard_level", "none"},
              {"hazard_reason", ""},
              {"keywords", Json::array()}};
  }
  return fakes::ScriptedReply::json(200, to_json_text(Json{{"result", to_json_text(result)}}));
}

}  // namespace qarn::testing
