#pragma once
// The one fixture of the tests that run the real program on the desktop:
// a scratch folder, the program started on the gtk backend with the
// stand-ins every such test wants (no recognition download, a clipboard
// watch that polls once), and the ways a test looks into its windows and
// drives their pages. It is torn down the same way each time, so no window,
// thread or log sink outlives a test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "desktop_flow.hpp"
#include "input/clipboard_listener.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_selection.hpp"
#include "util/ordered_json.hpp"
#include "windows/webview_recovery.hpp"
#include "windows/window_commands.hpp"

namespace qarn::testing {

using platform::gtk::pump_until;

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Processes below this one whose command name starts with prefix.
inline std::set<pid_t> descendants(const std::string& prefix) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    comm[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::set<pid_t> out;
  for (auto& [pid, name] : comm) {
    if (!name.starts_with(prefix)) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == ::getpid()) {
        out.insert(pid);
        break;
      }
  }
  return out;
}

// The global shortcuts, the screen capture and the selection of the
// display, one each for the process.
inline void x11_services(platform::Platform& p) {
  static std::unique_ptr<platform::x11::X11HotkeyService> hotkeys;
  static std::unique_ptr<platform::x11::X11ScreenService> screen;
  static std::unique_ptr<platform::x11::X11SelectionReader> selection;
  if (!hotkeys)
    if (auto h = platform::x11::X11HotkeyService::create()) hotkeys = std::move(*h);
  if (!screen)
    if (auto s = platform::x11::X11ScreenService::create()) screen = std::move(*s);
  if (!selection)
    if (auto s = platform::x11::X11SelectionReader::create()) selection = std::move(*s);
  p.hotkeys = hotkeys.get();
  p.screen = screen.get();
  p.selection = selection.get();
}

// What the fixture page reports ("fixture-report" {label, step, ...}).
struct Reports {
  std::mutex m;
  std::vector<Json> all;
  void add(const std::string& payload) {
    std::lock_guard lock(m);
    if (auto j = parse_json(payload)) all.push_back(*j);
  }
  std::optional<Json> find(const std::string& label, const std::string& step) {
    std::lock_guard lock(m);
    for (auto& r : all)
      if (r.value("label", "") == label && r.value("step", "") == step) return r;
    return std::nullopt;
  }
  int count(const std::string& label, const std::string& step) {
    std::lock_guard lock(m);
    int n = 0;
    for (auto& r : all) n += r.value("label", "") == label && r.value("step", "") == step;
    return n;
  }
  bool has(const std::string& label, const std::string& step) { return count(label, step) > 0; }
  void clear() {
    std::lock_guard lock(m);
    all.clear();
  }
};

// The web-process recovery's reports, kept instead of printed.
class RecoveryLines {
 public:
  void place(App& app) {
    app.manage(std::make_shared<WebviewRecoveryEnv>(WebviewRecoveryEnv{nullptr, [this](const std::string& l) {
                                                                         std::lock_guard lock(mutex_);
                                                                         lines_.push_back(l);
                                                                       }}));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto lines = all();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// How a test starts its program; everything has the common default.
struct DesktopStart {
  std::vector<std::string> args{"qarn"};
  config::AssetSource assets;
  // The keyring of the test session as the credential store.
  bool keyring = false;
  // The real recognition warm-up instead of a counted stand-in.
  bool real_warmup = false;
  // The desktop's other services (tray, hot keys, capture).
  std::function<void(platform::Platform&)> services;
  // More stand-ins, placed before the setup step.
  std::function<void(App&)> before_setup;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<config::BackendConfigSources> backend_sources;
};

template <class Base = ::testing::Test>
class DesktopShellTest : public Base {
 protected:
  // gtest calls it also after a failed or skipped SetUp.
  void TearDown() override { stop_desktop(); }

  // A scratch folder of the test's own, made on first use.
  const std::filesystem::path& dir() {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/qarn-desktop-XXXXXX";
      if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    return dir_;
  }

  // The program on the display, its data in dir()/data; the error text
  // when it could not start.
  Status start_desktop(DesktopStart s) {
    DesktopBackend b;
    b.open = platform::gtk::open_gtk_host;
    b.run_loop = platform::gtk::run_gtk_loop;
    b.services = [keyring = s.keyring, more = s.services](platform::Platform& p) {
      if (keyring) p.credentials = &flow_keyring();
      if (more) more(p);
    };
    StartOptions o;
    o.app_data_dir = dir() / "data";
    o.resource_dir = s.resource_dir;
    o.backend_sources = s.backend_sources;
    o.before_setup = [this, real_warmup = s.real_warmup, more = s.before_setup](App& app) {
      if (!real_warmup)
        app.manage(std::make_shared<commands::WarmupOverride>(commands::WarmupOverride{[this](App&) { ++warmups_; }}));
      // Polls once and ends, so no thread outlives the shell.
      app.manage(std::make_shared<ClipboardListenerEnv>(
          ClipboardListenerEnv{[](std::chrono::milliseconds) { return false; }}));
      if (more) more(app);
    };
    auto started = start_shell(s.args, b, s.assets, o);
    if (!started) return fail(started.error());
    shell_ = std::move(*started);
    shell_->app->listen("fixture-report", [this](std::string_view, const std::string& p) { reports_.add(p); });
    return {};
  }

  void stop_desktop() {
    if (shell_) {
      // The clipboard watch thread holds the application until its one
      // poll is over.
      pump_until([] { return false; }, 300);
      shell_.reset();
    }
    // Logging starts once per process; each test's shell starts it anew.
    uninstall_log_sink_for_tests();
    pump_until([] { return false; }, 50);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  App& app() { return *shell_->app; }
  platform::WindowHost& host() { return *shell_->host; }
  std::shared_ptr<platform::Window> window(const char* label) { return shell_->host->get_window(label); }
  bool visible(const char* label) {
    auto w = window(label);
    return w && w->is_visible().value_or(false);
  }

  // Runs a script in the page of a window; its value as JSON text.
  std::string run(const std::string& label, const std::string& script) { return run_in(host(), label, script); }
  bool until(const std::string& label, const std::string& condition, int ms = 20000) {
    return until_in(host(), label, condition, ms);
  }
  static std::string q(const std::string& s) { return to_json_text(Json(s)); }
  void click(const std::string& label, const std::string& selector) {
    ASSERT_TRUE(until(label, "document.querySelector(" + q(selector) + ")")) << label << " " << selector;
    run(label, "document.querySelector(" + q(selector) + ").click(); 1");
  }
  // Types as an edit does: the value, then the input event the view listens to.
  void type(const std::string& label, const std::string& selector, const std::string& text) {
    ASSERT_TRUE(until(label, "document.querySelector(" + q(selector) + ")")) << selector;
    run(label, "{ const e = document.querySelector(" + q(selector) + "); e.focus(); e.value = " + q(text) +
                   "; e.dispatchEvent(new Event('input', {bubbles: true})); } 1");
  }
  void key(const std::string& label, const std::string& selector, const std::string& name) {
    run(label, "{ const t = document.querySelector(" + q(selector) +
                   ") || document.activeElement || document.body; t.dispatchEvent(new KeyboardEvent('keydown', {key: " +
                   q(name) + ", bubbles: true, cancelable: true})); } 1");
  }
  // Input as a person gives it, through the X server.
  void xdo(const std::string& args) {
    ASSERT_EQ(sh("xdotool " + args), 0) << args;
    pump_until([] { return false; }, 120);
  }
  bool toast(const std::string& label, const std::string& text) {
    return until(label, "[...document.querySelectorAll('[data-toast-message]')].some(t => t.textContent.includes(" +
                            q(text) + "))");
  }

  std::unique_ptr<Shell> shell_;
  Reports reports_;
  std::atomic<int> warmups_{0};

 private:
  std::filesystem::path dir_;
};

}  // namespace qarn::testing
