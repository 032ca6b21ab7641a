// What the program keeps from everyday use: the real program (its core, the
// web views and the real recognition) runs in this process as src/main.cpp
// starts it, on the X display of xvfb-run, pointed at a loopback stand-in for
// the hosted backend. A window of known text is on the display. The actions,
// in a fixed mix of ten: five translations typed into main and sent with
// Enter (each text new, so none comes from the history), a summon with the
// shortcut, Settings opened with main's button and closed (Escape, or
// "Done" every other time), History opened and closed with Escape, a snipe
// of the known text dragged with XTest (recognised, then translated in
// main), and a screen translation of a zone over the same text (chooser,
// "Zone", the drag, the translated box, Escape).
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --
//     bench_memory [--actions N] [--first N] [--idle SECONDS] [--only translate|snipe|screen]
//                  [--malloc-info PREFIX] [--held-at-exit]
//
// The process's memory (VmRSS, its anonymous part, and the heap as mallinfo2
// sees it: in use, free and kept in the arenas) is printed after the first
// `--first` actions (100), every hundred, after `--actions` (1,000), each
// 5 s after the last action, and after `--idle` seconds (600) with the
// program idle in its main loop; beside it, the shared web process's
// resident memory and its anonymous part (every overlay's page runs in it). --only repeats one kind
// of action instead of the mix. --malloc-info writes malloc_info's XML and
// the process's smaps at each of the three points to PREFIX-<point>.xml and
// PREFIX-<point>.smaps.
// --held-at-exit ends the process without taking the program down, so that a
// heap profiler run around it (heaptrack) lists what the program still
// held as its leaks.
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/provider_fake.hpp"
#include "app/startup.hpp"
#include "bench_args.hpp"
#include "bench_desktop.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/app.hpp"
#include "core/flags.hpp"
#include "machine_load.hpp"
#include "ocr/engine_loader.hpp"
#include "ocr/ort_runtime.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/gtk/desktop_flow.hpp"
#include "platform/gtk/desktop_services.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/testing/gtk_test_hooks.hpp"
#include "support/processes.hpp"
#include "support/scratch_dir.hpp"
#include "util/ordered_json.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#include "support/x11_picture_window.hpp"

namespace {

using qarn::bench::load_average;

namespace fs = std::filesystem;
using qarn::Json;
using qarn::platform::gtk::pump_until;

constexpr int kTextX = 300, kTextY = 300;

std::string q(const std::string& s) { return qarn::to_json_text(Json(s)); }

struct Memory {
  double rss_mb = 0, anon_mb = 0;
  double heap_used_mb = 0, heap_free_mb = 0, heap_mapped_mb = 0;
  int arenas = 0;
  bool engine = false;  // the recognition engine resident (it goes ten minutes after its last use)
  double web_mb = 0;    // the web processes started for this one's views
  double web_anon_mb = 0;
};

Memory sample(const std::string& malloc_info_file) {
  Memory m;
  const auto web = qarn::testing::web_process_memory();
  m.web_mb = web.rss_mb;
  m.web_anon_mb = web.anon_mb;
  // The engine's module is mapped exactly while an engine exists.
  m.engine = qarn::ocr::library_mapped(fs::path(QARN_BINARY_DIR) / "src/resources" / qarn::ocr::kEngineModuleFile);
  const auto self = qarn::testing::resident_memory(::getpid());
  m.rss_mb = self.rss_mb;
  m.anon_mb = self.anon_mb;
  const struct mallinfo2 mi = ::mallinfo2();
  m.heap_used_mb = static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
  m.heap_free_mb = static_cast<double>(mi.fordblks) / (1 << 20);
  m.heap_mapped_mb = static_cast<double>(mi.hblkhd) / (1 << 20);
  // The arenas, as malloc_info lists them.
  char* buf = nullptr;
  std::size_t len = 0;
  if (FILE* mem = open_memstream(&buf, &len)) {
    ::malloc_info(0, mem);
    std::fclose(mem);
    const std::string xml(buf, len);
    std::free(buf);
    for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++m.arenas;
    if (!malloc_info_file.empty()) std::ofstream(malloc_info_file + ".xml") << xml;
  }
  // Where the resident memory lies, mapping by mapping (procfs files have no size to copy by).
  if (!malloc_info_file.empty()) {
    std::ifstream smaps("/proc/self/smaps");
    std::ofstream(malloc_info_file + ".smaps") << smaps.rdbuf();
  }
  return m;
}

void print(const char* what, const Memory& m) {
  std::printf(
      "  %-34s RSS %7.1f MB (anonymous %6.1f), heap in use %6.1f MB, free in the arenas %6.1f MB, %d arenas, engine "
      "%s; web process %6.1f MB (anonymous %6.1f)\n",
      what, m.rss_mb, m.anon_mb, m.heap_used_mb, m.heap_free_mb, m.arenas, m.engine ? "resident" : "unloaded",
      m.web_mb, m.web_anon_mb);
  std::fflush(stdout);
}

// The backend stand-in runs in a child process forked before anything else
// starts, so that what it keeps (every request it records, a thread and a
// TLS state per connection) is not counted as the program's. The child
// serves until the pipe from the parent reads end of file, which also comes
// when the parent dies.
class StandIn {
 public:
  bool start() {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      serve(up[1], down[0]);
      std::_Exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    hold_ = down[1];
    std::string got;
    char buf[4096];
    for (long n; (n = ::read(up[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(up[0]);
    const auto nl = got.find('\n');
    if (nl == std::string::npos) return false;
    endpoints_.origin = got.substr(0, nl);
    trust_.ca_file = got.substr(nl + 1);
    return !endpoints_.origin.empty();
  }
  void stop() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~StandIn() { stop(); }
  const qarn::AiEndpoints& endpoints() const { return endpoints_; }
  const qarn::NetworkTrust& trust() const { return trust_; }

 private:
  // The hosted backend's AI proxy: a translation is the text in capitals
  // after "FR ", a screen's segments the same.
  static void serve(int up, int down) {
    auto fake = std::make_unique<qarn::testing::ProviderFake>();
    if (fake->ok()) {
      fake->server().set_handler([](const qarn::fakes::RecordedRequest& r) {
        auto upper = [](std::string t) {
          for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return "FR " + t;
        };
        auto body = qarn::parse_json(r.body);
        const std::string text = body && body->is_object() ? body->value("text", "") : "";
        return qarn::testing::proxy_reply(r, upper, upper(text));
      });
      const std::string line = fake->endpoints().origin + "\n" + fake->trust().ca_file.string();
      if (::write(up, line.data(), line.size()) != static_cast<long>(line.size())) return;
    }
    ::close(up);
    for (char c;;) {
      const long n = ::read(down, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    fake.reset();
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  qarn::AiEndpoints endpoints_;
  qarn::NetworkTrust trust_;
};

enum class Action { translate, summon, settings, history, snipe, screen };

// The everyday mix, one cycle of ten.
constexpr Action kMix[] = {Action::translate, Action::summon, Action::translate, Action::settings,
                           Action::translate, Action::snipe,  Action::translate, Action::history,
                           Action::translate, Action::screen};

const char* name_of(Action a) {
  switch (a) {
    case Action::translate:
      return "translate";
    case Action::summon:
      return "summon";
    case Action::settings:
      return "settings";
    case Action::history:
      return "history";
    case Action::snipe:
      return "snipe";
    case Action::screen:
      return "screen";
  }
  return "?";
}

class Bench {
 public:
  // Before any thread of the program exists: the stand-in forks.
  bool start_stand_in() { return stand_in_.start(); }
  bool setup();
  bool act(Action a);
  void idle(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) wait(1000);
  }
  // The program left alone a few seconds, so that a sample sees it at rest,
  // not in the middle of what the last action still gives back (the
  // recognition engine returns a run's memory once runs pause for 2 s).
  void settle() { wait(5000); }
  void teardown();

 private:
  std::string run(const std::string& label, const std::string& script) {
    return qarn::testing::run_in(*shell_->host, label, script);
  }
  bool until(const std::string& label, const std::string& condition, int ms = 20000) {
    return qarn::testing::until_in(*shell_->host, label, condition, ms);
  }
  bool visible(const char* label) { return qarn::testing::window_visible(*shell_->host, label); }
  bool gone(const char* label, int ms = 10000) {
    const bool out = pump_until([&] { return !visible(label); }, ms);
    // The shortcuts come back on the run time once an overlay is gone.
    wait(300);
    return out;
  }
  void wait(int ms) {
    pump_until([] { return false; }, ms);
  }
  void invoke(const std::string& label, const std::string& cmd) {
    run(label, "window.webkit.messageHandlers.invoke.postMessage({cmd: '" + cmd + "', args: {}}); true");
  }
  void click(const std::string& label, const std::string& selector) {
    run(label, "document.querySelector(" + q(selector) + ").click(); 1");
  }
  void key_in(const std::string& label, const std::string& selector, const std::string& name) {
    run(label, "{ const t = document.querySelector(" + q(selector) +
                   ") || document.activeElement || document.body; t.dispatchEvent(new KeyboardEvent('keydown', {key: " +
                   q(name) + ", bubbles: true, cancelable: true})); } 1");
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, 0);
    XSync(x_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(x_, 1, down ? True : False, 0);
    XSync(x_, False);
  }
  void keys(std::initializer_list<KeySym> syms) {
    for (KeySym s : syms) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, s), True, 0);
    for (auto it = std::rbegin(syms); it != std::rend(syms); ++it)
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, 0);
    XSync(x_, False);
  }
  void drag_over_text() {
    const int x0 = kTextX - 10, y0 = kTextY - 10, x1 = kTextX + text_w_ + 10, y1 = kTextY + text_h_ + 10;
    move(x0, y0);
    wait(50);
    button(true);
    wait(50);
    for (int i = 1; i <= 6; ++i) {
      move(x0 + (x1 - x0) * i / 6, y0 + (y1 - y0) * i / 6);
      wait(30);
    }
    wait(100);
    button(false);
  }
  bool main_ready() {
    if (!visible("main")) invoke_core_show_main();
    if (pump_until([&] { return visible("main"); }, 20000) && until("main", qarn::testing::view_of("main")))
      return true;
    std::fprintf(stderr, "bench_memory: main is not shown\n");
    return false;
  }
  void invoke_core_show_main() { (void)qarn::commands::show_main_window(*shell_->app); }
  bool translated_in_main(const std::string& expected, int ms = 30000) {
    return until("main",
                 "document.querySelector('[data-translation]') && "
                 "document.querySelector('[data-translation]').textContent.includes(" +
                     q(expected) + ")",
                 ms);
  }
  bool translate();
  bool summon();
  bool settings();
  bool history();
  bool snipe();
  bool screen();

  Display* x_ = nullptr;
  std::optional<qarn::testing::ScratchDir> dir_;
  int text_w_ = 0, text_h_ = 0;
  int translations_ = 0, settings_opened_ = 0;
  StandIn stand_in_;
  std::unique_ptr<qarn::testing::PictureWindow> text_;
  std::shared_ptr<qarn::platform::gtk::DesktopServices> services_;
  std::unique_ptr<qarn::Shell> shell_;
};

bool Bench::setup() {
  x_ = XOpenDisplay(nullptr);
  if (!x_) {
    std::fprintf(stderr, "bench_memory: no X display (run it under xvfb-run)\n");
    return false;
  }
  dir_.emplace("memory-bench");

  // Two lines of interface text at 22 pt, black on white.
  text_w_ = 640, text_h_ = 128;
  const std::string cmd = fmt::format(
      "/usr/bin/convert -size {}x{} xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 22 "
      "-fill black -annotate +30+50 'Recent changes were saved to your history' -annotate +30+94 'The network "
      "connection was restored' '{}'",
      text_w_, text_h_, (*dir_ / "text.png").string());
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_memory: rendering failed: %s\n", cmd.c_str());
    return false;
  }
  auto picture = qarn::platform::fake::read_png_file(*dir_ / "text.png");
  if (!picture) return false;
  text_ = std::make_unique<qarn::testing::PictureWindow>(x_, kTextX, kTextY, *picture);

  qarn::testing::DesktopStart start;
  start.assets = qarn::embedded_assets();
  start.real_warmup = true;
  start.services = [this](qarn::platform::Platform& p) { services_ = qarn::platform::gtk::open_desktop_services(p); };
  start.resource_dir = fs::path(QARN_BINARY_DIR) / "src/resources";
  qarn::bench::use_stand_in(start, stand_in_.endpoints(), stand_in_.trust());
  if (!qarn::bench::open_with_main("bench_memory", std::move(start), *dir_ / "data", shell_)) return false;
  if (!shell_->app->platform().hotkeys || !shell_->app->platform().screen) {
    std::fprintf(stderr, "bench_memory: no global shortcuts or screen capture on this display\n");
    return false;
  }
  // Main pinned, as a user who keeps it open; the warm-up builds the engine meanwhile.
  shell_->app->flags().sticky.store(true);
  wait(2000);
  return true;
}

bool Bench::translate() {
  if (!main_ready()) return false;
  const std::string text = fmt::format("Please translate sentence number {} of today", ++translations_);
  run("main", "{ const e = document.querySelector('textarea'); e.focus(); e.value = " + q(text) +
                  "; e.dispatchEvent(new Event('input', {bubbles: true})); } 1");
  if (!until("main", "document.querySelector('textarea').value === " + q(text))) return false;
  key_in("main", "textarea", "Enter");
  std::string upper = text;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return translated_in_main("FR " + upper);
}

bool Bench::summon() {
  // The shortcut is taken again once an overlay is gone; try a few times.
  for (int i = 0; i < 4; ++i) {
    keys({XK_Control_L, XK_Alt_L, XK_z});
    if (pump_until([&] { return visible("main"); }, 3000) && until("main", qarn::testing::view_of("main"))) {
      wait(300);
      return true;
    }
  }
  return false;
}

bool Bench::settings() {
  if (!main_ready()) return false;
  click("main", "button[title=\"Settings\"]");
  if (!pump_until([&] { return visible("settings"); }, 30000)) {
    std::fprintf(stderr, "bench_memory: settings never showed (window %s)\n",
                 shell_->host->get_window("settings") ? "made" : "missing");
    return false;
  }
  if (!until("settings", "document.querySelector('[data-section=\"system\"]')", 30000)) {
    std::fprintf(stderr, "bench_memory: settings' sections never showed: %s\n",
                 run("settings", "document.readyState + ' ' + document.body.innerText.slice(0, 200)").c_str());
    return false;
  }
  wait(200);
  if (++settings_opened_ % 2) key_in("settings", "[data-view]", "Escape");
  else
    run("settings", "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Done').click(); 1");
  if (!gone("settings")) {
    std::fprintf(stderr, "bench_memory: settings stayed open\n");
    return false;
  }
  return true;
}

bool Bench::history() {
  if (!main_ready()) return false;
  click("main", "button[title=\"History\"]");
  if (!pump_until([&] { return visible("history"); }, 20000) ||
      !until("history", "document.querySelector('[data-entry]') || document.querySelector('[data-history-empty]')"))
    return false;
  wait(200);
  key_in("history", "[data-view]", "Escape");
  return gone("history");
}

bool Bench::snipe() {
  if (!main_ready()) return false;
  run("main", "document.querySelector('[data-translation]') && (document.querySelector('textarea').value = ''); 1");
  invoke("main", "start_snipe");
  if (!pump_until([&] { return visible("sniper"); }, 20000) || !until("sniper", qarn::testing::view_of("sniper"))) {
    std::fprintf(stderr, "bench_memory: the sniper never showed\n");
    return false;
  }
  wait(300);
  drag_over_text();
  if (!gone("sniper", 20000)) return false;
  if (!pump_until([&] { return visible("main"); }, 30000)) return false;
  if (!until("main", "/network/i.test(document.querySelector('textarea').value)", 60000)) {
    std::fprintf(stderr, "bench_memory: the snipe's text never reached main: %s\n",
                 run("main", "document.querySelector('textarea').value").c_str());
    return false;
  }
  return translated_in_main("FR ", 30000);
}

bool Bench::screen() {
  invoke("main", "start_screen_capture_choice");
  if (!pump_until([&] { return visible("screen-translate"); }, 20000) ||
      !until("screen-translate", "document.querySelector('[data-choice] [data-choose=\"zone\"]')")) {
    std::fprintf(stderr, "bench_memory: the chooser never showed\n");
    return false;
  }
  // Clicked as the user clicks it: the overlay holds pointer input until its
  // page has drawn, and by then the page has heard the opening's event. A
  // click from script came first at times, and the event, arriving after
  // it, took the page back to its choice (the zone's drag then fell on the
  // choice screen).
  auto zone = qarn::parse_json(run("screen-translate",
                                   "(r => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])("
                                   "document.querySelector('[data-choose=\"zone\"]').getBoundingClientRect())"));
  if (!zone || !zone->is_array() || zone->size() != 2) {
    std::fprintf(stderr, "bench_memory: the chooser's Zone button has no place\n");
    return false;
  }
  move((*zone)[0].get<int>(), (*zone)[1].get<int>());
  wait(50);
  button(true);
  button(false);
  if (!until("screen-translate", "document.querySelector('[data-zone-selector]')")) {
    std::fprintf(stderr, "bench_memory: the zone selector never showed: %s\n",
                 run("screen-translate", "document.body.innerText").c_str());
    return false;
  }
  wait(200);
  drag_over_text();
  if (!until("screen-translate",
             "document.querySelector('[data-box]') && /^FR /.test(document.querySelector('[data-box]').textContent)",
             60000)) {
    std::fprintf(stderr, "bench_memory: no translated box: %s\n",
                 run("screen-translate", "document.body.innerText").c_str());
    return false;
  }
  wait(300);
  keys({XK_Escape});
  if (!gone("screen-translate")) {
    std::fprintf(stderr, "bench_memory: Escape left the screen overlay open\n");
    return false;
  }
  return true;
}

bool Bench::act(Action a) {
  switch (a) {
    case Action::translate:
      return translate();
    case Action::summon:
      return summon();
    case Action::settings:
      return settings();
    case Action::history:
      return history();
    case Action::snipe:
      return snipe();
    case Action::screen:
      return screen();
  }
  return false;
}

void Bench::teardown() {
  qarn::testing::close_desktop(shell_);
  text_.reset();
  stand_in_.stop();
  if (x_) XCloseDisplay(x_);
  dir_.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int actions = 1000, first = 100, idle = 600;
  std::optional<Action> only;
  bool held_at_exit = false;
  std::string info_prefix;
  const auto only_one = [&only](const char* v) {
    for (Action a : {Action::translate, Action::snipe, Action::screen})
      if (std::strcmp(v, name_of(a)) == 0) return only = a, true;
    return false;
  };
  if (!qarn::bench::read_args(argc, argv,
                              {qarn::bench::number("--actions", actions, 1),
                               qarn::bench::number("--first", first, 1),
                               qarn::bench::number("--idle", idle, 0),
                               {"--only", only_one},
                               qarn::bench::text("--malloc-info", info_prefix),
                               qarn::bench::flag("--held-at-exit", held_at_exit)},
                              "bench_memory [--actions N] [--first N] [--idle SECONDS] [--only translate|snipe|screen] "
                              "[--malloc-info PREFIX] [--held-at-exit]"))
    return 2;
  auto info_file = [&](const char* point) { return info_prefix.empty() ? "" : info_prefix + "-" + point; };
  Bench bench;
  if (!bench.start_stand_in()) {
    std::fprintf(stderr, "bench_memory: the backend stand-in did not start\n");
    return 1;
  }
  // As qarn::run begins.
  qarn::limit_heap_arenas();
  if (!bench.setup()) {
    bench.teardown();
    return 1;
  }
  std::printf("%s, %d actions, idle %d s, load average %.1f at the start\n",
              only ? fmt::format("{} only", name_of(*only)).c_str() : "the everyday mix", actions, idle, load_average());
  print("after start", sample(""));
  int code = 0;
  int counts[6] = {};
  int done = 0, retried = 0;
  std::optional<Memory> at_first;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < actions; ++i) {
    const Action a = only ? *only : kMix[i % std::size(kMix)];
    // On a loaded machine a page can be slow to answer: an action that failed is
    // tried once more before the run gives up.
    if (!bench.act(a)) {
      std::fprintf(stderr, "bench_memory: action %d (%s) failed; trying it again\n", i + 1, name_of(a));
      ++retried;
      if (!bench.act(a)) {
        std::fprintf(stderr, "bench_memory: action %d (%s) failed again\n", i + 1, name_of(a));
        code = 1;
        break;
      }
    }
    ++done;
    ++counts[static_cast<int>(a)];
    if (i + 1 == first) {
      bench.settle();
      at_first = sample(info_file("first"));
      print(fmt::format("after {} actions", first).c_str(), *at_first);
    }
    if ((i + 1) % 100 == 0 && i + 1 != first && i + 1 != actions) {
      bench.settle();
      print(fmt::format("after {} actions", i + 1).c_str(), sample(""));
    }
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60;
  bench.settle();
  const Memory at_end = sample(info_file("last"));
  print(fmt::format("after {} actions", done).c_str(), at_end);
  std::printf(
      "  (%.1f min; translations %d, summons %d, settings %d, history %d, snipes %d, screens %d; %d tried twice; load "
      "%.1f)\n",
      minutes, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], retried, load_average());
  if (at_first)
    std::printf("  the last action against the first %d: RSS %+.1f MB, web process %+.1f MB (anonymous %+.1f)\n", first,
                at_end.rss_mb - at_first->rss_mb, at_end.web_mb - at_first->web_mb,
                at_end.web_anon_mb - at_first->web_anon_mb);
  if (code == 0 && idle > 0) {
    bench.idle(idle);
    const Memory after_idle = sample(info_file("idle"));
    print(fmt::format("after {} s idle", idle).c_str(), after_idle);
    if (at_first) {
      std::printf(
          "  idle against the first %d actions: RSS %+.1f MB, heap in use %+.1f MB, web process %+.1f MB (anonymous "
          "%+.1f) (load %.1f)\n",
          first, after_idle.rss_mb - at_first->rss_mb, after_idle.heap_used_mb - at_first->heap_used_mb,
          after_idle.web_mb - at_first->web_mb, after_idle.web_anon_mb - at_first->web_anon_mb, load_average());
      // An engine that went during the idle spell takes its memory with it:
      // then the end of the actions, with the engine still there, is what
      // compares like with like.
      if (at_first->engine && !after_idle.engine)
        std::printf(
            "  the engine went while idle; the last action against the first %d: RSS %+.1f MB, heap in use %+.1f MB\n",
            first, at_end.rss_mb - at_first->rss_mb, at_end.heap_used_mb - at_first->heap_used_mb);
    }
  }
  std::fflush(stdout);
  if (held_at_exit) std::_Exit(code);
  bench.teardown();
  return code;
}
