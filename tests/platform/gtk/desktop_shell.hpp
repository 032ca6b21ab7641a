#pragma once
// The one fixture of the tests that run the real program on the desktop:
// a scratch folder, the program started on the gtk backend with the
// stand-ins every such test wants (no recognition download, a clipboard
// watch that polls once), and the ways a test looks into its windows and
// drives their pages. It is torn down the same way each time, so no window,
// thread or log sink outlives a test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_flow.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_selection.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scratch_dir.hpp"
#include "util/ordered_json.hpp"
#include "windows/webview_recovery.hpp"

namespace qarn::testing {

using platform::gtk::pump_until;

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline bool have_keyring() { return static_cast<bool>(flow_keyring().credential_get("qarn-desktop", "probe")); }

// The program's secret of that account in the keyring: empty when there is
// none, "error: …" when the keyring could not be read.
inline std::string keyring_secret(const char* account) {
  auto v = flow_keyring().credential_get("qarn-desktop", account);
  return v ? v->value_or("") : "error: " + v.error().text;
}

// Takes what a test left in the keyring out again.
inline void forget_secrets(std::initializer_list<const char*> accounts) {
  for (const char* account : accounts) (void)flow_keyring().credential_delete("qarn-desktop", account);
}

// Runs a program and pumps the event loop until it ends, so that the
// program's windows answer meanwhile; its exit status, -1 when it did not
// run or end.
inline int run_pumping(std::vector<std::string> args, int ms = 60000) {
  ChildProcess child(std::move(args), {.grace = std::chrono::milliseconds(0)});
  if (!child.started()) return -1;
  std::optional<int> status;
  if (!pump_until([&] { return (status = child.wait(std::chrono::milliseconds(0))).has_value(); }, ms)) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Runs the program's loop, as its main does, until the program ends it:
// the loop's exit code, or none when it had not ended within `ms` (the
// loop is ended then).
inline std::optional<int> run_loop_to_its_end(platform::WindowHost& host, int ms = 20000) {
  bool timed_out = false;
  guint guard = g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer p) {
        *static_cast<bool*>(p) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  const int code = platform::gtk::run_gtk_loop(host);
  if (timed_out) return std::nullopt;
  g_source_remove(guard);
  return code;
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

// The web-process recovery's reports, read off standard error: from place()
// on it goes to a file (which never blocks a writer, as a full pipe would),
// and what is read is passed on to the real standard error.
class RecoveryLines {
 public:
  ~RecoveryLines() {
    if (saved_ < 0) return;
    (void)all();
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(reader_);
  }
  void place(App&) {
    if (saved_ >= 0) return;
    ::fflush(stderr);
    const auto path = dir_.path() / "stderr";
    int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    reader_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(writer, STDERR_FILENO);
    ::close(writer);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    if (reader_ < 0) return lines_;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader_, buf, sizeof buf)) > 0) {
      (void)!::write(saved_, buf, static_cast<std::size_t>(n));
      partial_.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1)) {
      std::string line = partial_.substr(0, nl);
      if (line.starts_with("[webview-recovery] ")) lines_.push_back(std::move(line));
    }
    return lines_;
  }
  bool has(const std::string& line) {
    auto lines = all();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void clear() {
    (void)all();
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  ScratchDir dir_{"recovery-lines"};
  int saved_ = -1, reader_ = -1;
  std::mutex mutex_;
  std::string partial_;
  std::vector<std::string> lines_;
};

template <class Base = ::testing::Test>
class DesktopShellTest : public Base {
 protected:
  // gtest calls it also after a failed or skipped SetUp.
  void TearDown() override { stop_desktop(); }

  // A scratch folder of the test's own, made on first use.
  const std::filesystem::path& dir() {
    if (!dir_) dir_.emplace("desktop");
    return dir_->path();
  }

  // The program on the display, its data in dir()/data; the error text
  // when it could not start.
  Status start_desktop(DesktopStart s) {
    auto started = open_desktop(std::move(s), dir() / "data");
    if (!started) return fail(started.error());
    shell_ = std::move(*started);
    shell_->app->listen("fixture-report", [this](std::string_view, const std::string& p) { reports_.add(p); });
    return {};
  }

  void stop_desktop() {
    close_desktop(shell_);
    dir_.reset();
  }

  // The program's settings file, as it is on disk now.
  std::string settings_text() { return read_file(dir() / "data" / "mirel_focus.json"); }
  // The files of the program's data folder that hold the text: a secret
  // belongs in the keyring and in none of them.
  std::vector<std::string> data_files_holding(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir() / "data"))
      if (e.is_regular_file() && read_file(e.path()).find(text) != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  // Waits until main shows its view, pinned so that the focus moving to
  // another window does not hide it.
  void pin_main() {
    ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000)) << "main never showed";
    app().flags().sticky.store(true);
    // A web process on a machine busy past its cores can take this long.
    ASSERT_TRUE(until("main", view("main"), 60000)) << "main's view never came up";
  }

  App& app() { return *shell_->app; }
  platform::WindowHost& host() { return *shell_->host; }
  std::shared_ptr<platform::Window> window(const std::string& label) { return shell_->host->get_window(label); }
  bool visible(const std::string& label) { return window_visible(host(), label); }

  // Runs a script in the page of a window; its value as JSON text.
  std::string run(const std::string& label, const std::string& script) { return run_in(host(), label, script); }
  bool until(const std::string& label, const std::string& condition, int ms = 20000) {
    return until_in(host(), label, condition, ms);
  }
  static std::string q(const std::string& s) { return to_json_text(Json(s)); }
  // The condition that a window shows its view.
  static std::string view(const std::string& label) { return view_of(label); }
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

 private:
  std::optional<ScratchDir> dir_;
};

}  // namespace qarn::testing
