// The screen translation of a zone on the real desktop, from the end of the
// drag to the first translated box drawn, beside the recognition time of the
// same round. The real program (its core, the web view and the overlay's
// page) runs in this process as src/main.cpp starts it, on the X display of
// xvfb-run, pointed at a loopback stand-in for the hosted backend that
// answers the batch translation at once. A window of known text is on the
// display; each round opens the overlay as main's capture button does,
// clicks "Zone" and drags over the text with XTest, as a person would, then
// leaves with Escape.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --
//     bench_overlay [--open] [--runs N] [--warmup N] [--lines N] [--verbose]
//
// With --open it times instead each overlay opened by its shortcut, with
// main open and hidden, from the press to the overlay's window on the
// screen and its first drawing there (the X server's DAMAGE events).
//
// Stamps, all on the wall clock in milliseconds: the release (here, after the
// X server has taken it), the core's steps through the capture flow's hooks
// (the pause, recognition), a wrapper of the screen service (the capture),
// the stand-in's request, and in
// the page (a script placed by this benchmark in each new overlay page,
// wrapping the event entry and the command channel): the release, every
// command call and answer, the events, the first box in the document and two
// animation frames later, when it has been painted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/provider_fake.hpp"
#include "ai/service_state.hpp"
#include "app/startup.hpp"
#include "bench_args.hpp"
#include "bench_desktop.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "machine_load.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/gtk/desktop_flow.hpp"
#include "platform/gtk/desktop_services.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/testing/gtk_test_hooks.hpp"
#include "platform/scheduler.hpp"
#include "support/scratch_dir.hpp"
#include "util/ordered_json.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#undef Status
#include "support/x11_picture_window.hpp"

namespace {

using qarn::bench::load_average;

namespace fs = std::filesystem;
using qarn::Json;
using qarn::platform::gtk::pump_until;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A step of a round between two stamps, a figure only where the round has
// both: a flow that skips a step (no capture where the zone is cut from the
// chooser's picture) leaves its stamps unset, and their difference with the
// wall clock is no time at all.
using Span = std::optional<double>;

Span span(Span from, Span to) { return from && to ? Span(*to - *from) : std::nullopt; }

// A stamp of the core's, unset while 0.
Span stamped(double at) { return at > 0 ? Span(at) : std::nullopt; }

constexpr int kTextX = 300, kTextY = 300;

// The core's and the stand-in's stamps of one round.
struct CoreStamps {
  std::mutex lock;
  double pause_start = 0, pause_end = 0, capture_start = 0, capture_end = 0, rec_start = 0, rec_end = 0;
  double request_in = 0, request_out = 0;
  int lines = 0;
  std::atomic<bool> answered{false};
  void reset() {
    std::lock_guard g(lock);
    pause_start = pause_end = capture_start = capture_end = rec_start = rec_end = request_in = request_out = 0;
    lines = 0;
    answered = false;
  }
};

// Placed in each new overlay page: stamps on the page's own clock, turned into
// the wall clock (timeOrigin + now), kept in window.__bench.
constexpr const char* kProbe = R"JS(
(() => {
  if (window.__bench) return true;
  const stamp = () => performance.timeOrigin + performance.now();
  const b = window.__bench = { events: [], calls: [] };
  // The bridge sets its entry again at every listen: the wrapper stays in front of it.
  const q = window.__QARN__;
  let deliver = q.onEvent;
  const entry = function (name, payload) {
    const e = { name, at: stamp() };
    b.events.push(e);
    const r = deliver.apply(this, arguments);
    e.handled = stamp();
    return r;
  };
  Object.defineProperty(q, 'onEvent', { configurable: true, get: () => entry, set: (f) => { deliver = f; } });
  const h = window.webkit.messageHandlers.invoke;
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => {
    const c = { cmd: m && m.cmd, at: stamp() };
    b.calls.push(c);
    const p = post(m);
    p.then(() => (c.answered = stamp()), () => (c.answered = stamp()));
    return p;
  };
  window.addEventListener('mouseup', (e) => { b.up = stamp(); b.upEvent = performance.timeOrigin + e.timeStamp; }, true);
  const seen = () => {
    const box = document.querySelector('[data-box]');
    if (b.boxIn || !box) return;
    b.boxIn = stamp();
    b.boxText = box.textContent;
    requestAnimationFrame(() => { b.frame1 = stamp(); requestAnimationFrame(() => { b.painted = stamp(); }); });
  };
  new MutationObserver(seen).observe(document.documentElement, { childList: true, subtree: true });
  return true;
})()
)JS";

struct Round {
  double total = 0, recognition = 0, backend = 0;
  // The rest, in order along the run.
  Span release_to_page, page_to_command, command_to_pause, pause, pause_to_capture, capture, capture_to_recognition,
      recognition_to_segments, segments_to_request, request_to_backend, backend_to_page, answer_to_box, box_to_frame,
      frame_to_painted;
  // Beside the core's steps: the zone command to recognition, whatever the
  // flow does between; the start event at the page after the command and
  // after the capture; the page's own handling of it (its picture).
  Span command_to_recognition, start_after_command, start_after_capture, start_event_handled;
  int lines = 0;
  double own() const { return total - recognition - backend; }
  double share() const { return recognition > 0 ? own() / recognition : 0; }
};

// The desktop's screen capture, unchanged, with a stamp around each capture.
class TimedScreen : public qarn::platform::ScreenService {
 public:
  TimedScreen(qarn::platform::ScreenService* inner, std::shared_ptr<CoreStamps> core)
      : inner_(inner), core_(std::move(core)) {}
  qarn::Result<std::vector<qarn::platform::ScreenDisplay>> list_displays() override { return inner_->list_displays(); }
  qarn::Result<qarn::CapturedImage> capture_rect(const qarn::platform::ScreenRect& rect) override {
    const double t0 = now_ms();
    auto r = inner_->capture_rect(rect);
    std::lock_guard g(core_->lock);
    core_->capture_start = t0, core_->capture_end = now_ms();
    return r;
  }
  qarn::Result<qarn::platform::ScreenRect> work_area() override { return inner_->work_area(); }
  qarn::Result<std::optional<qarn::platform::ScreenRect>> active_window_frame() override {
    return inner_->active_window_frame();
  }
  qarn::Result<qarn::platform::ScreenPoint> pointer_position() override { return inner_->pointer_position(); }
  void flush_compositor() override { inner_->flush_compositor(); }
  void redraw_after(const std::function<void()>& take_off, const std::vector<qarn::platform::ScreenRect>& uncovered,
                    std::chrono::milliseconds at_most) override {
    inner_->redraw_after(take_off, uncovered, at_most);
  }
  bool has_compositor() override { return inner_->has_compositor(); }
  bool cuts_from_overlay_picture() override { return inner_->cuts_from_overlay_picture(); }
  std::unique_ptr<qarn::platform::KeyboardHold> hold_keyboard() override { return inner_->hold_keyboard(); }

 private:
  qarn::platform::ScreenService* inner_;
  std::shared_ptr<CoreStamps> core_;
};

// The program's scheduler, unchanged, with a stamp around each pause (the
// flow's wait for the compositor is the only one in a round).
class TimedScheduler : public qarn::platform::Scheduler {
 public:
  TimedScheduler(qarn::platform::Scheduler* inner, std::shared_ptr<CoreStamps> core)
      : inner_(inner), core_(std::move(core)) {}
  bool post(std::function<void()> fn) override { return inner_->post(std::move(fn)); }
  bool run_later(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return inner_->run_later(delay, std::move(fn));
  }
  void spawn_task(std::function<void()> fn) override { inner_->spawn_task(std::move(fn)); }
  void spawn_blocking(std::function<void()> fn) override { inner_->spawn_blocking(std::move(fn)); }
  qarn::Status start_thread(const std::string& name, std::function<void()> body) override {
    return inner_->start_thread(name, std::move(body));
  }
  std::chrono::steady_clock::time_point steady_now() override { return inner_->steady_now(); }
  std::int64_t system_now_ms() override { return inner_->system_now_ms(); }
  bool sleep(std::chrono::milliseconds d) override {
    const double t0 = now_ms();
    const bool r = inner_->sleep(d);
    std::lock_guard g(core_->lock);
    core_->pause_start = t0, core_->pause_end = now_ms();
    return r;
  }
  bool wait_for(std::chrono::milliseconds limit,
                const std::function<bool(std::chrono::milliseconds)>& ready_within) override {
    return inner_->wait_for(limit, ready_within);
  }

 private:
  qarn::platform::Scheduler* inner_;
  std::shared_ptr<CoreStamps> core_;
};

// One opening by its shortcut: from the press to the overlay's window on
// the screen, and to its first drawing there.
struct Opening {
  double mapped = 0, drawn = 0;
};

class Bench {
 public:
  bool setup(int lines);
  bool round(Round& out, bool verbose);
  bool opening(const char* label, bool main_open, Opening& out);
  void teardown();

 private:
  std::string run(const std::string& label, const std::string& script) {
    return qarn::testing::run_in(*shell_->host, label, script);
  }
  bool until(const std::string& label, const std::string& condition, int ms = 20000) {
    return qarn::testing::until_in(*shell_->host, label, condition, ms);
  }
  bool visible(const char* label) { return qarn::testing::window_visible(*shell_->host, label); }
  void wait(int ms) {
    pump_until([] { return false; }, ms);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, 0);
    XSync(x_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(x_, 1, down ? True : False, 0);
    XSync(x_, False);
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(x_, sym);
    XTestFakeKeyEvent(x_, code, True, 0);
    XTestFakeKeyEvent(x_, code, False, 0);
    XSync(x_, False);
  }
  // The page clock's offset from ours: page stamp + offset = our stamp.
  double page_offset();

  Display* x_ = nullptr;
  std::optional<qarn::testing::ScratchDir> dir_;
  int text_w_ = 0, text_h_ = 0;
  std::unique_ptr<qarn::testing::ProviderFake> fake_;
  std::shared_ptr<CoreStamps> core_ = std::make_shared<CoreStamps>();
  std::unique_ptr<qarn::testing::PictureWindow> text_;
  std::shared_ptr<qarn::platform::gtk::DesktopServices> services_;
  std::unique_ptr<TimedScreen> screen_;
  std::unique_ptr<TimedScheduler> scheduler_;
  std::unique_ptr<qarn::Shell> shell_;
};

bool Bench::setup(int lines) {
  x_ = XOpenDisplay(nullptr);
  if (!x_) {
    std::fprintf(stderr, "bench_overlay: no X display (run it under xvfb-run)\n");
    return false;
  }
  int ev, err, major, minor;
  if (!XTestQueryExtension(x_, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "bench_overlay: the X server has no XTest\n");
    return false;
  }
  dir_.emplace("overlay-bench");

  // A window of interface text: `lines` lines at 22 pt, black on white.
  static const char* kLines[] = {"Recent changes were saved to your history",
                                 "Open the settings window to choose a language",
                                 "The network connection was restored",
                                 "Translate the selected text on the screen",
                                 "Your files are up to date",
                                 "Check for updates when the program starts",
                                 "Show the translator when text is copied",
                                 "Keep the window above other windows"};
  lines = std::clamp(lines, 1, static_cast<int>(std::size(kLines)));
  text_w_ = 760, text_h_ = 40 + lines * 44;
  std::string cmd = fmt::format(
      "/usr/bin/convert -size {}x{} xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 22 "
      "-fill black",
      text_w_, text_h_);
  for (int i = 0; i < lines; ++i) cmd += fmt::format(" -annotate +30+{} '{}'", 50 + i * 44, kLines[i]);
  cmd += " '" + (*dir_ / "text.png").string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_overlay: rendering failed: %s\n", cmd.c_str());
    return false;
  }
  auto picture = qarn::platform::fake::read_png_file(*dir_ / "text.png");
  if (!picture) return false;
  text_ = std::make_unique<qarn::testing::PictureWindow>(x_, kTextX, kTextY, *picture);

  // The stand-in for the hosted backend: every segment comes back in capitals
  // with a mark, at once.
  fake_ = std::make_unique<qarn::testing::ProviderFake>();
  if (!fake_->ok()) return false;
  fake_->server().set_handler([core = core_](const qarn::fakes::RecordedRequest& r) {
    const double in = now_ms();
    auto reply = qarn::testing::proxy_reply(
        r,
        [](std::string t) {
          for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return "FR " + t;
        },
        "Bonjour");
    std::lock_guard g(core->lock);
    if (core->request_in == 0) core->request_in = in, core->request_out = now_ms();
    core->answered = true;
    return reply;
  });

  // The program with the desktop's services as it runs for a user, and the real warm-up.
  qarn::testing::DesktopStart start;
  start.assets = qarn::embedded_assets();
  start.real_warmup = true;
  start.services = [this](qarn::platform::Platform& p) {
    services_ = qarn::platform::gtk::open_desktop_services(p);
    if (p.screen) {
      screen_ = std::make_unique<TimedScreen>(p.screen, core_);
      p.screen = screen_.get();
    }
  };
  start.resource_dir = fs::path(QARN_BINARY_DIR) / "src/resources";
  qarn::bench::use_stand_in(start, fake_->endpoints(), fake_->trust());
  start.before_setup = [this](qarn::App& app) {
    // The flow's own steps, unchanged: the pause stamped by the scheduler in
    // front of the program's, recognition by the two events around it (the
    // start goes out just before it, the segments just after).
    scheduler_ = std::make_unique<TimedScheduler>(app.platform().scheduler, core_);
    app.platform().scheduler = scheduler_.get();
    app.listen("screen-translate-start", [core = core_](std::string_view, const std::string&) {
      std::lock_guard g(core->lock);
      core->rec_start = now_ms();
    });
    app.listen("screen-translate-segments", [core = core_](std::string_view, const std::string& payload) {
      const double t = now_ms();
      auto j = qarn::parse_json(payload);
      std::lock_guard g(core->lock);
      core->rec_end = t;
      core->lines = j && j->contains("segments") ? static_cast<int>((*j)["segments"].size()) : -1;
    });
  };
  if (!qarn::bench::open_with_main("bench_overlay", std::move(start), *dir_ / "data", shell_)) return false;
  // The warm-up builds the engine at start; the first rounds (--warmup) are not counted either.
  wait(1000);
  return true;
}

double Bench::page_offset() {
  double best_rtt = 1e9, offset = 0;
  for (int i = 0; i < 5; ++i) {
    const double t0 = now_ms();
    const std::string v = run("screen-translate", "performance.timeOrigin + performance.now()");
    const double t1 = now_ms();
    const double page = std::atof(v.c_str());
    if (page > 0 && t1 - t0 < best_rtt) best_rtt = t1 - t0, offset = (t0 + t1) / 2 - page;
  }
  return offset;
}

bool Bench::round(Round& out, bool verbose) {
  // The overlay as main's capture button opens it. On a busy machine the core
  // may close an overlay whose page was slow to answer: that opening is tried again.
  bool open = false;
  for (int attempt = 0; attempt < 3 && !open; ++attempt) {
    if (attempt > 0) {
      std::fprintf(stderr, "bench_overlay: the overlay's choice never showed; opening it again\n");
      pump_until([&] { return !shell_->host->get_window("screen-translate"); }, 10000);
      wait(1000);
    }
    run("main",
        "window.webkit.messageHandlers.invoke.postMessage({cmd: 'start_screen_capture_choice', args: {}}); true");
    open = pump_until([&] { return visible("screen-translate"); }, 20000) &&
           until("screen-translate", "document.querySelector('[data-choice] [data-choose=\"zone\"]')");
  }
  if (!open) {
    std::fprintf(stderr, "bench_overlay: the overlay's choice never showed\n");
    return false;
  }
  if (const char* css = std::getenv("BENCH_OVERLAY_CSS"))
    run("screen-translate", "{ const s = document.createElement('style'); s.textContent = " +
                                qarn::to_json_text(Json(css)) + "; document.head.appendChild(s); } true");
  if (run("screen-translate", kProbe) != "true") {
    std::fprintf(stderr, "bench_overlay: the page probe failed\n");
    return false;
  }
  wait(300);
  // "Zone", clicked.
  auto rect =
      qarn::parse_json(run("screen-translate",
                           "JSON.stringify((r => [r.left + r.width / 2, r.top + r.height / 2])(document.querySelector("
                           "'[data-choose=\"zone\"]').getBoundingClientRect()))"));
  if (!rect || !rect->is_string()) return false;
  auto at = qarn::parse_json(rect->get<std::string>());
  if (!at || !at->is_array() || at->size() != 2) return false;
  move(static_cast<int>((*at)[0].get<double>()), static_cast<int>((*at)[1].get<double>()));
  wait(50);
  button(true);
  button(false);
  if (!until("screen-translate", "document.querySelector('[data-zone-selector]')")) {
    std::fprintf(stderr, "bench_overlay: the zone selector never showed\n");
    return false;
  }
  wait(200);
  // The drag over the text, with its margins.
  const int x0 = kTextX - 10, y0 = kTextY - 10, x1 = kTextX + text_w_ + 10, y1 = kTextY + text_h_ + 10;
  move(x0, y0);
  wait(50);
  button(true);
  wait(50);
  for (int i = 1; i <= 8; ++i) {
    move(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8);
    wait(30);
  }
  const double offset = page_offset();
  wait(200);
  core_->reset();
  button(false);
  const double release = now_ms();

  // Waits without asking the page until the stand-in has answered, then asks
  // for the paint's stamp a few times a second.
  if (!pump_until([&] { return core_->answered.load(); }, 60000)) {
    std::fprintf(stderr, "bench_overlay: no translation request within 60 s: %s\n",
                 run("screen-translate", "document.body.innerText").c_str());
    return false;
  }
  std::string stamps;
  const bool painted = pump_until(
      [&] {
        wait(100);
        stamps = run("screen-translate", "window.__bench && window.__bench.painted ? window.__bench : false");
        return stamps.starts_with("{");
      },
      30000);
  if (!painted) {
    std::fprintf(stderr, "bench_overlay: no translated box drawn: %s\n",
                 run("screen-translate", "document.body.innerText").c_str());
    return false;
  }
  auto b = qarn::parse_json(stamps);
  if (!b || !b->is_object()) return false;
  const Json& p = *b;
  // What is timed is a real translation of the known text.
  if (const std::string text = p.value("boxText", "");
      !text.starts_with("FR ") || text.find("RECENT") == std::string::npos) {
    std::fprintf(stderr, "bench_overlay: the first box shows \"%s\", not the stand-in's translation\n", text.c_str());
    return false;
  }
  // The page's stamp `key` of `of`, on our clock.
  auto page = [&](const Json& of, const char* key) -> Span {
    if (!of.is_object() || !of.contains(key) || !of[key].is_number()) return std::nullopt;
    return of[key].get<double>() + offset;
  };
  auto event_at = [&](const char* name, const char* key) -> Span {
    for (const auto& e : p["events"])
      if (e.value("name", "") == name) return page(e, key);
    return std::nullopt;
  };
  auto call = [&](const char* cmd, const char* key, bool last) -> Span {
    Span v;
    for (const auto& c : p["calls"])
      if (c.value("cmd", "") == cmd) {
        v = page(c, key);
        if (!last) break;
      }
    return v;
  };

  std::lock_guard g(core_->lock);
  const auto& c = *core_;
  const Span up = page(p, "up"), command = call("process_screen_translate_zone", "at", false);
  const Span segments = event_at("screen-translate-segments", "at");
  const Span request = call("translate_screen_batch", "at", true),
             answer = call("translate_screen_batch", "answered", true);
  const Span box = page(p, "boxIn"), frame = page(p, "frame1"), painted_at = page(p, "painted");
  const Span pause_start = stamped(c.pause_start), pause_end = stamped(c.pause_end),
             capture_start = stamped(c.capture_start), capture_end = stamped(c.capture_end),
             rec_start = stamped(c.rec_start), rec_end = stamped(c.rec_end), request_in = stamped(c.request_in),
             request_out = stamped(c.request_out);
  const Span start_sent = event_at("screen-translate-start", "at");
  out.total = span(release, painted_at).value_or(0);
  out.recognition = span(rec_start, rec_end).value_or(0);
  out.backend = span(request_in, request_out).value_or(0);
  out.release_to_page = span(release, up);
  out.page_to_command = span(up, command);
  out.command_to_pause = span(command, pause_start);
  out.pause = span(pause_start, pause_end);
  out.pause_to_capture = span(pause_end, capture_start);
  out.capture = span(capture_start, capture_end);
  out.capture_to_recognition = span(capture_end, rec_start);
  out.recognition_to_segments = span(rec_end, segments);
  out.segments_to_request = span(segments, request);
  out.request_to_backend = span(request, request_in);
  out.backend_to_page = span(request_out, answer);
  out.answer_to_box = span(answer, box);
  out.box_to_frame = span(box, frame);
  out.frame_to_painted = span(frame, painted_at);
  out.command_to_recognition = span(command, rec_start);
  out.start_after_command = span(command, start_sent);
  out.start_after_capture = span(capture_end, start_sent);
  out.start_event_handled = span(start_sent, event_at("screen-translate-start", "handled"));
  out.lines = c.lines;
  if (verbose) {
    std::string calls;
    for (const auto& k : p["calls"])
      calls += fmt::format(" {}@{:.1f}+{:.1f}", k.value("cmd", ""), k.value("at", 0.0) + offset - release,
                           k.value("answered", 0.0) - k.value("at", 0.0));
    std::fprintf(stderr, "bench_overlay: calls after the release:%s\n", calls.c_str());
  }

  // Escape leaves the overlay.
  key(XK_Escape);
  if (!pump_until([&] { return !shell_->host->get_window("screen-translate"); }, 10000)) {
    std::fprintf(stderr, "bench_overlay: Escape left the overlay open\n");
    return false;
  }
  wait(700);
  return true;
}

bool Bench::opening(const char* label, bool main_open, Opening& out) {
  auto main = shell_->host->get_window("main");
  if (!main) return false;
  if (main_open) {
    (void)main->show();
    if (!pump_until([&] { return visible("main"); }, 10000)) return false;
  } else {
    (void)main->hide();
  }
  // main painted, or the screen under it drawn again.
  wait(800);
  const int sw = DisplayWidth(x_, DefaultScreen(x_)), sh = DisplayHeight(x_, DefaultScreen(x_));
  Display* d = XOpenDisplay(nullptr);
  int damage_event = 0, damage_error = 0;
  if (!d || !XDamageQueryExtension(d, &damage_event, &damage_error)) {
    if (d) XCloseDisplay(d);
    std::fprintf(stderr, "bench_overlay: the X server has no DAMAGE\n");
    return false;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  const Damage damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportRawRectangles);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
  const KeySym letter = std::string_view(label) == "sniper" ? XK_s : XK_t;
  const KeyCode ctrl = XKeysymToKeycode(x_, XK_Control_L), alt = XKeysymToKeycode(x_, XK_Alt_L),
                pressed_key = XKeysymToKeycode(x_, letter);
  XTestFakeKeyEvent(x_, ctrl, True, 0);
  XTestFakeKeyEvent(x_, alt, True, 0);
  XSync(x_, False);
  const double pressed = now_ms();
  XTestFakeKeyEvent(x_, pressed_key, True, 0);
  XTestFakeKeyEvent(x_, pressed_key, False, 0);
  XTestFakeKeyEvent(x_, alt, False, 0);
  XTestFakeKeyEvent(x_, ctrl, False, 0);
  XSync(x_, False);
  // A window the size of the screen mapped, then the first drawing of most
  // of it (its picture of the screen).
  ::Window overlay = 0;
  const bool drawn = pump_until(
      [&] {
        while (XPending(d) > 0) {
          XEvent ev;
          XNextEvent(d, &ev);
          if (ev.type == MapNotify && !overlay) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, ev.xmap.window, &a) && a.width >= sw && a.height >= sh) {
              overlay = ev.xmap.window;
              out.mapped = now_ms() - pressed;
            }
          } else if (ev.type == damage_event + XDamageNotify && overlay && !out.drawn) {
            const auto& e = reinterpret_cast<const XDamageNotifyEvent&>(ev);
            if (e.area.width * e.area.height >= sw * sh / 4) out.drawn = now_ms() - pressed;
          }
        }
        return out.drawn > 0;
      },
      20000);
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  if (!drawn) {
    std::fprintf(stderr, "bench_overlay: the %s overlay never drew after its shortcut\n", label);
    return false;
  }
  if (!until(label, qarn::testing::view_of(label))) return false;
  key(XK_Escape);
  if (!pump_until([&] { return !shell_->host->get_window(label); }, 10000)) {
    std::fprintf(stderr, "bench_overlay: Escape left the %s overlay open\n", label);
    return false;
  }
  // The shortcuts come back once the overlay is gone.
  wait(700);
  return true;
}

void Bench::teardown() {
  qarn::testing::close_desktop(shell_);
  text_.reset();
  fake_.reset();
  if (x_) XCloseDisplay(x_);
  dir_.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, lines = 4, warmup = 2;
  bool verbose = false, openings = false;
  if (!qarn::bench::read_args(argc, argv,
                              {qarn::bench::flag("--open", openings), qarn::bench::number("--runs", runs, 3),
                               qarn::bench::number("--warmup", warmup, 0), qarn::bench::number("--lines", lines, 1),
                               qarn::bench::flag("--verbose", verbose)},
                              "bench_overlay [--open] [--runs N] [--warmup N] [--lines N] [--verbose]"))
    return 2;
  Bench bench;
  if (!bench.setup(lines)) {
    bench.teardown();
    return 1;
  }
  const double load_before = load_average();
  if (openings) {
    // Each overlay by its shortcut with main open and hidden, in turns.
    struct Series {
      const char* label;
      bool main_open;
      std::vector<double> mapped, drawn;
    } series[] = {{"sniper", true, {}, {}}, {"sniper", false, {}, {}},
                  {"screen-translate", true, {}, {}}, {"screen-translate", false, {}, {}}};
    for (int i = 0; i < warmup + runs; ++i)
      for (auto& s : series) {
        Opening o;
        if (!bench.opening(s.label, s.main_open, o)) {
          bench.teardown();
          return 1;
        }
        if (verbose || i < warmup)
          std::fprintf(stderr, "bench_overlay: %s, main %s: mapped %.1f ms, drawn %.1f ms%s\n", s.label,
                       s.main_open ? "open" : "hidden", o.mapped, o.drawn, i < warmup ? " (warm-up)" : "");
        if (i >= warmup) s.mapped.push_back(o.mapped), s.drawn.push_back(o.drawn);
      }
    const double load_after = load_average();
    bench.teardown();
    std::printf("shortcut to the overlay's first frame, median of %d, load average %.1f -> %.1f\n", runs,
                load_before, load_after);
    for (const auto& s : series)
      std::printf("  %-16s main %-6s  mapped %7.1f ms  first frame %7.1f ms  (frames %.1f to %.1f)\n", s.label,
                  s.main_open ? "open" : "hidden", median(s.mapped), median(s.drawn),
                  *std::min_element(s.drawn.begin(), s.drawn.end()), *std::max_element(s.drawn.begin(), s.drawn.end()));
    for (int k = 0; k < 4; k += 2)
      std::printf("  %-16s main open against hidden: %+.1f ms\n", series[k].label,
                  median(series[k].drawn) - median(series[k + 1].drawn));
    std::fflush(stdout);
    return 0;
  }
  std::vector<Round> rounds;
  int code = 0;
  for (int i = 0; i < warmup + runs; ++i) {
    Round r;
    if (!bench.round(r, verbose)) {
      code = 1;
      break;
    }
    std::fprintf(stderr,
                 "bench_overlay: round %d%s: release to painted %.1f ms, recognition %.1f ms (%d lines), stand-in "
                 "%.2f ms, own %.1f ms = %.1f %%\n",
                 i, i < warmup ? " (warm-up, not counted)" : "", r.total, r.recognition, r.lines, r.backend, r.own(),
                 100 * r.share());
    if (i >= warmup) rounds.push_back(r);
  }
  const double load_after = load_average();
  bench.teardown();
  if (rounds.empty()) return code ? code : 1;

  auto med = [&](double Round::*m) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*m);
    return median(v);
  };
  // The median of the rounds that have the step, and how many have it.
  auto med_of = [&](Span Round::*m) -> std::pair<Span, std::size_t> {
    std::vector<double> v;
    for (const auto& r : rounds)
      if (r.*m) v.push_back(*(r.*m));
    return {v.empty() ? Span() : Span(median(v)), v.size()};
  };
  // A step's median, or that no round had it, and in how many it was seen.
  auto figure = [&](Span Round::*m) -> std::string {
    const auto [value, seen] = med_of(m);
    if (!value) return "not stamped in any round";
    if (seen < rounds.size()) return fmt::format("{:.1f} ms (in {} of {} rounds)", *value, seen, rounds.size());
    return fmt::format("{:.1f} ms", *value);
  };
  std::vector<double> own, share, unpaused;
  for (const auto& r : rounds) {
    own.push_back(r.own()), share.push_back(r.share());
    // A round without the pause has none to take out.
    unpaused.push_back(r.recognition > 0 ? (r.own() - r.pause.value_or(0)) / r.recognition : 0);
  }
  std::printf("screen translation of a zone (%d lines of text), median of %zu rounds, load average %.1f -> %.1f\n",
              lines, rounds.size(), load_before, load_after);
  std::printf("  release to first box painted %8.1f ms\n", med(&Round::total));
  std::printf("  recognition                  %8.1f ms\n", med(&Round::recognition));
  std::printf("  the stand-in's own answer    %8.2f ms\n", med(&Round::backend));
  std::printf("  our own time                 %8.1f ms\n", median(own));
  std::printf(
      "  our own share of recognition %8.1f %% (rounds %.1f to %.1f %%); without the flow's fixed pause %.1f %%\n",
      100 * median(share), 100 * *std::min_element(share.begin(), share.end()),
      100 * *std::max_element(share.begin(), share.end()), 100 * median(unpaused));
  std::printf("  of which, in order (medians of each step):\n");
  const std::pair<const char*, Span Round::*> steps[] = {
      {"release to the page's mouseup", &Round::release_to_page},
      {"mouseup to the zone command", &Round::page_to_command},
      {"command to the pause (hide the windows, flush)", &Round::command_to_pause},
      {"the flow's fixed pause", &Round::pause},
      {"pause to the capture (display list)", &Round::pause_to_capture},
      {"the capture", &Round::capture},
      {"capture to recognition (JPEG, start event, show, focus)", &Round::capture_to_recognition},
      {"recognition end to the segments at the page", &Round::recognition_to_segments},
      {"segments to the batch request (page: filter, tone, token)", &Round::segments_to_request},
      {"request to the stand-in (core, HTTPS on loopback)", &Round::request_to_backend},
      {"stand-in's answer to the page", &Round::backend_to_page},
      {"answer to the box in the document (parse, layout, render)", &Round::answer_to_box},
      {"box in the document to the next frame", &Round::box_to_frame},
      {"that frame to the one after it (the box painted)", &Round::frame_to_painted},
  };
  for (const auto& [name, m] : steps) {
    const auto [value, seen] = med_of(m);
    if (value && seen == rounds.size()) std::printf("    %-60s %7.1f ms\n", name, *value);
    else std::printf("    %-60s %s\n", name, figure(m).c_str());
  }
  std::printf("  beside them: the zone command to recognition %s\n", figure(&Round::command_to_recognition).c_str());
  const std::string after_capture = med_of(&Round::start_after_capture).first
                                        ? fmt::format("{} after the capture", figure(&Round::start_after_capture))
                                        : std::string("no capture stamped in any round");
  std::printf("  the start event reached the page %s after the zone command (%s); its handling took %s\n",
              figure(&Round::start_after_command).c_str(), after_capture.c_str(),
              figure(&Round::start_event_handled).c_str());
  return code;
}
