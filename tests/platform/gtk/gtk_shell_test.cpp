#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/embedded_assets.hpp"
#include "desktop_shell.hpp"
#include "fixture_page.hpp"
#include "store/records.hpp"
#include "support/child_process.hpp"
#include "windows/flyout.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_registry.hpp"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#include "platform/x11/x11_error_trap.hpp"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

namespace qarn {
namespace {

using platform::gtk::pump_until;

class GtkShell : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    testing::DesktopStart s;
    s.args = launch_args();
    s.assets = assets_.source;
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  virtual std::vector<std::string> launch_args() { return {"qarn"}; }

  testing::FixtureAssets assets_;
};

TEST_F(GtkShell, MainStartsHiddenLoadsThePageAndShowsWhenPainted) {
  auto main = window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->is_visible().value());
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "loaded"); }, 30000)) << "the page never reported";
  auto loaded = *reports_.find("main", "loaded");
  EXPECT_EQ(loaded["evalBlocked"], true) << "the policy must refuse eval";
  EXPECT_EQ(loaded["scale"], 1);
  EXPECT_EQ(loaded["sheetColor"], "rgb(1, 2, 3)") << "the style sheet must load with its type";
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "version"); }, 10000));
  EXPECT_EQ((*reports_.find("main", "version"))["value"], "0.8.2");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "unknown-command"); }, 10000));
  // A failure reaches the page as its JSON: the text, and no kind for this one.
  EXPECT_EQ(parse_json((*reports_.find("main", "unknown-command"))["error"].get<std::string>()),
            (Json{{"error", "Command no_such_command not found"}}));
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 10000)) << "no frame while hidden";
  ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }, 10000));
  // The web engine's folder of our data is closed to others like the rest.
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "data" / "webview").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GtkShell, ThePolicyHeaderCarriesAFreshStyleNoncePerResponse) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "loaded"); }, 30000));
  const char* probe =
      "JSON.stringify([document.querySelector('style').nonce, getComputedStyle(document.body).backgroundColor])";
  auto first = parse_json(parse_json(run("main", probe)).value().get<std::string>()).value();
  // The inline style applies only when its nonce matches the header's.
  EXPECT_EQ(first[1], "rgb(31, 111, 235)");
  EXPECT_FALSE(first[0].get<std::string>().empty());
  reports_.clear();
  run("main", "location.reload(); 1");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "loaded"); }, 30000));
  auto second = parse_json(parse_json(run("main", probe)).value().get<std::string>()).value();
  EXPECT_EQ(second[1], "rgb(31, 111, 235)");
  EXPECT_NE(first[0], second[0]) << "a nonce was served twice";
}

TEST_F(GtkShell, EventsReachEveryViewAsData) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 30000));
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(commands::open_history_window(app()));
  ASSERT_TRUE(
      pump_until([&] { return reports_.has("settings", "loaded") && reports_.has("history", "loaded"); }, 30000));
  const std::string hostile = "'); window.__pwned = 1; ('</script><script>window.__pwned=2</script>";
  ASSERT_TRUE(emit_event(app(), "fixture-ping", hostile));
  for (const char* label : {"main", "settings", "history"}) {
    ASSERT_TRUE(pump_until([&] { return reports_.has(label, "heard"); }, 10000)) << label;
    auto heard = *reports_.find(label, "heard");
    EXPECT_EQ(heard["payload"], hostile) << label;
    EXPECT_EQ(heard["payloadType"], "string");
    EXPECT_EQ(run(label, "typeof window.__pwned"), "\"undefined\"") << label;
  }
}

TEST_F(GtkShell, AnAnswerReachesThePageAsItsJsonTextOfTheSameValue) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 30000));
  const std::string hostile = "'); window.__pwned = 1; ('</script><script>window.__pwned=2</script>";
  const Json entry{{"id", hostile},
                   {"text", "\u00e9 \u65e5\u672c \xf0\x9f\x98\x80 \xe2\x80\xa8 " + std::string(1, '\0') + " \"{}\""},
                   {"numbers", Json::array({0, -1.5, 1e21, 9007199254740992LL, -7})},
                   {"flags", Json::array({true, false, nullptr})},
                   {"empty", Json::array({Json::object(), Json::array()})},
                   {"keywords", Json::array({Json{{"word", "k"}, {"definition", hostile}}})}};
  ASSERT_TRUE(add_to_local_history(app(), entry));
  ASSERT_TRUE(add_to_local_history(app(), Json("a string that reads as JSON: {\"a\": 1}")));
  const Json stored = get_local_history(app()).value();
  // What the page's handler is answered, raw, and the value its text parses to.
  const auto ask = [&](const std::string& cmd) {
    run("main", "window.__got = undefined; window.webkit.messageHandlers.invoke.postMessage({cmd: " + q(cmd) +
                    ", args: {}}).then((raw) => window.__got = JSON.stringify([typeof raw, JSON.parse(raw)]))"
                    ".catch((e) => window.__got = JSON.stringify(['failed', String(e)])); 1");
    EXPECT_TRUE(until("main", "window.__got !== undefined")) << cmd;
    auto text = parse_json(run("main", "window.__got"));
    auto got = text && text->is_string() ? parse_json(text->get<std::string>()) : std::nullopt;
    return got ? *got : Json();
  };
  EXPECT_EQ(ask("get_local_history"), (Json::array({"string", stored})));
  EXPECT_EQ(ask("clear_local_history"), (Json::array({"string", nullptr})));
  EXPECT_EQ(ask("get_local_history"), (Json::array({"string", Json::array()})));
  EXPECT_EQ(run("main", "typeof window.__pwned"), "\"undefined\"");
}

TEST_F(GtkShell, ADeliveredEventKeepsNothingOnceThePageHasIt) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 30000));
  // Payloads up to a history list's and larger, each let go once its page has heard it.
  std::vector<std::weak_ptr<const void>> sent;
  for (const std::string& text : {std::string("small"), std::string(40'000, 'h'), std::string(1 << 20, 'x')}) {
    reports_.clear();
    sent.push_back(platform::gtk::deliver_event_for_tests(host(), "main", "fixture-ping", to_json_text(Json(text))));
    ASSERT_TRUE(pump_until([&] { return reports_.has("main", "heard"); }, 10000)) << text.size();
    EXPECT_EQ((*reports_.find("main", "heard"))["payload"], text) << text.size();
  }
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(pump_until([&] { return sent[i].expired(); }, 5000)) << "event " << i << " is still held";
}

TEST_F(GtkShell, AWindowDestroyedLeavesNoWidgetOfItsOwnBehind) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 30000));
  // The overlays get a new window and view each time they open.
  for (const char* label : {"sniper", "settings"}) {
    std::shared_ptr<platform::Window> made;
    const auto widgets = platform::gtk::widgets_parented_during_for_tests([&] {
      auto w = ensure_window(app(), label);
      ASSERT_TRUE(w) << w.error().text;
      made = *w;
      ASSERT_TRUE(made->show());
    });
    ASSERT_TRUE(made);
    ASSERT_TRUE(pump_until([&] { return reports_.has(label, "loaded"); }, 30000)) << label;
    ASSERT_FALSE(widgets.empty());
    ASSERT_TRUE(made->destroy());
    made.reset();
    ASSERT_TRUE(pump_until([&] { return window(label) == nullptr; }, 10000)) << label;
    for (std::size_t i = 0; i < widgets.size(); ++i)
      EXPECT_TRUE(pump_until([&] { return widgets[i].expired(); }, 10000))
          << label << ": widget " << i << " of " << widgets.size() << " outlived its window";
  }
}

// Every view's page runs in the one web process and its one script heap;
// an overlay's page goes each time its window does. What closed pages held
// (here some 25 MB of script objects each, reachable only from its window)
// does not pile up there: the page closed last may wait for the next
// collection, the ones before it are gone.
TEST_F(GtkShell, ClosedWindowsPagesDoNotPileUpInTheWebProcess) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 30000));
  const double before = testing::web_process_memory().anon_mb;
  ASSERT_GT(before, 0) << "no web process of ours found";
  for (int round = 0; round < 8; ++round) {
    reports_.clear();
    auto w = ensure_window(app(), "sniper");
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE((*w)->show());
    ASSERT_TRUE(pump_until([&] { return reports_.has("sniper", "loaded"); }, 30000));
    ASSERT_EQ(run("sniper", "window.__held = Array.from({length: 200000}, (_, i) => ({i, s: 'held ' + i})); 1"), "1");
    ASSERT_TRUE((*w)->destroy());
    ASSERT_TRUE(pump_until([&] { return window("sniper") == nullptr; }, 10000));
    // Looked at four times a second: reading every process's files at
    // once takes the machine from the web process.
    double kept = 0;
    for (int i = 0; i < 6; ++i) {
      pump_until([] { return false; }, 250);
      if ((kept = testing::web_process_memory().anon_mb - before) < 45) break;
    }
    EXPECT_LT(kept, 45) << "after page " << round + 1 << " the web process still holds " << kept << " MB more";
  }
}

TEST_F(GtkShell, ACloseRequestHidesMainAndKeepsIt) {
  auto main = window("main");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "show-answered"); }, 30000));
  ASSERT_TRUE(main->is_visible().value());
  platform::gtk::request_close_for_tests(host(), "main");
  ASSERT_TRUE(pump_until([&] { return !main->is_visible().value_or(true); }, 10000));
  EXPECT_NE(window("main"), nullptr);
  // A secondary window closes for real (once it shows, with its page's view).
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 10000));
  platform::gtk::request_close_for_tests(host(), "settings");
  ASSERT_TRUE(pump_until([&] { return window("settings") == nullptr; }, 10000));
}

TEST_F(GtkShell, SecondaryWindowsOpenWithTheirDefinitions) {
  struct Case {
    const char* label;
    const char* title;
    bool on_top;
    unsigned width, height;  // 0: not checked
  } cases[] = {
      {"history", "Qarn History", true, 450, 600}, {"settings", "Qarn Settings", false, 800, 820},
      {"updater", "Qarn Update", true, 400, 300},  {"sniper", "Qarn Sniper", true, 0, 0},
      {"screen-translate", "", true, 0, 0},        {"flyout", "", true, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = ensure_window(app(), c.label);
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_FALSE((*w)->is_visible().value()) << c.label;
    EXPECT_EQ((*w)->title().value(), c.title);
    EXPECT_EQ((*w)->is_always_on_top().value(), c.on_top) << c.label;
    ASSERT_TRUE((*w)->show());
    ASSERT_TRUE(pump_until([&] { return reports_.has(c.label, "loaded"); }, 30000)) << c.label;
    if (c.width) {
      ASSERT_TRUE(pump_until(
          [&] {
            return (*w)->inner_size().value() == platform::PhysicalSize{c.width, c.height};
          },
          5000))
          << c.label << " is " << (*w)->inner_size().value().width << "x" << (*w)->inner_size().value().height;
    }
  }
  ASSERT_TRUE(show_flyout(app(), 100, 100, 240, 120, Json{{"reqId", "x"}}));
  auto fly = window("flyout");
  ASSERT_TRUE(pump_until([&] { return fly->inner_size().value() == platform::PhysicalSize{240, 120}; }, 5000));
}

// Work another thread hands to the event loop runs on the loop's thread, also
// while that thread is between iterations (before the loop starts, after it
// ends, or pumping in steps as here): GTK and WebKit are used from one thread.
TEST_F(GtkShell, WorkPostedFromAnotherThreadRunsOnTheLoopThread) {
  auto& h = host();
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> ran{0}, elsewhere{0};
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i)
      h.post_to_main([&] {
        if (std::this_thread::get_id() != loop_thread) ++elsewhere;
        ++ran;
      });
    // A window request waits for its answer from the loop thread.
    auto shown = window("main")->is_visible();
    answered = shown.has_value();
  });
  // The loop thread is mostly outside the loop: short sleeps between single iterations.
  ASSERT_TRUE(pump_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return ran.load() == 200 && answered.load();
      },
      30000));
  worker.join();
  EXPECT_EQ(elsewhere.load(), 0) << "posted work ran on the posting thread";
}

// Busy processors for a while (stress-ng), ended with the test.
class Load {
 public:
  explicit Load(int seconds) {
    if (testing::sh("command -v stress-ng >/dev/null") != 0) return;
    stress_.emplace(
        std::vector<std::string>{"stress-ng", "--cpu", "0", "--timeout", std::to_string(seconds) + "s", "--quiet"},
        testing::ChildOptions{.end_signal = SIGTERM, .grace = std::chrono::milliseconds(0)});
  }
  bool running() const { return stress_ && stress_->started(); }

 private:
  std::optional<testing::ChildProcess> stress_;
};

using Rgb = std::array<int, 3>;

// The mean colour of a rectangle of the screen, as the X server shows it
// now (every fourth pixel of every fourth row; the part inside the screen).
Rgb mean_of_screen(Display* d, int x, int y, int width, int height) {
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  const int x0 = std::max(x, 0), y0 = std::max(y, 0), x1 = std::min(x + width, sw), y1 = std::min(y + height, sh);
  if (x1 <= x0 || y1 <= y0) return {-1, -1, -1};
  XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, static_cast<unsigned>(x1 - x0),
                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!img) return {-1, -1, -1};
  long r = 0, g = 0, b = 0, n = 0;
  for (int j = 0; j < y1 - y0; j += 4)
    for (int i = 0; i < x1 - x0; i += 4, ++n) {
      unsigned long p = XGetPixel(img, i, j);
      r += (p >> 16) & 0xff;
      g += (p >> 8) & 0xff;
      b += p & 0xff;
    }
  XDestroyImage(img);
  return {static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
}

// The mean colour of a square at the middle of the screen, where the
// centred main window comes.
Rgb middle_of_screen(Display* d) {
  const int side = 64;
  return mean_of_screen(d, DisplayWidth(d, DefaultScreen(d)) / 2 - side / 2,
                        DisplayHeight(d, DefaultScreen(d)) / 2 - side / 2, side, side);
}

// What the screen shows where main is, once the X server has it mapped
// (GTK counts it shown as soon as it asks for the map): read where the
// window is on the server at that moment, never where it was asked to be.
std::optional<Rgb> seen_where_mapped(Display* d, unsigned long id) {
  if (!id) return std::nullopt;
  platform::x11::XErrorTrap trap(d);
  XWindowAttributes a{};
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XGetWindowAttributes(d, id, &a) || trap.sync() != 0 || a.map_state != IsViewable) return std::nullopt;
  if (!XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child) || trap.sync() != 0)
    return std::nullopt;
  return mean_of_screen(d, x, y, a.width, a.height);
}

TEST_F(GtkShell, AScreenshotOfMainIsNotBlank) {
  // Pinned, so that a focus change on the bare display cannot hide it.
  app().flags().sticky.store(true);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(pump_until([&] { return window("main")->is_visible().value_or(false); }, 30000));
  // The mapped window reaches the screen a few frames later: look again
  // until the fixture's blue page is there.
  // Read every 50 ms: a read of the whole window takes the processor the
  // page paints with.
  Rgb seen{-1, -1, -1};
  auto next = std::chrono::steady_clock::now();
  const bool blue = pump_until(
      [&] {
        if (std::chrono::steady_clock::now() < next) return false;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        auto now = seen_where_mapped(d, platform::gtk::x11_window_for_tests(host(), "main"));
        if (!now) return false;
        seen = *now;
        return seen[2] > 150 && seen[2] > seen[0] + 60;
      },
      20000);
  XCloseDisplay(d);
  EXPECT_TRUE(blue) << "main's area averages " << seen[0] << " " << seen[1] << " " << seen[2]
                    << (seen[0] < 0 ? " (never mapped on the X server)" : "");
}

#ifdef QARN_HAVE_ASSETS

// The desktop's background in a colour no window of ours has, so that a window
// that maps before it is drawn shows; black again at the end.
class ColouredDesktop {
 public:
  explicit ColouredDesktop(unsigned long colour) : x_(XOpenDisplay(nullptr)) {
    if (x_) paint(colour);
  }
  ~ColouredDesktop() {
    if (!x_) return;
    paint(BlackPixel(x_, DefaultScreen(x_)));
    XCloseDisplay(x_);
  }
  ColouredDesktop(const ColouredDesktop&) = delete;
  ColouredDesktop& operator=(const ColouredDesktop&) = delete;
  Display* display() const { return x_; }

 private:
  void paint(unsigned long colour) {
    XSetWindowBackground(x_, DefaultRootWindow(x_), colour);
    XClearWindow(x_, DefaultRootWindow(x_));
    XSync(x_, False);
  }
  Display* x_;
};

// The real interface on a busy machine, on a desktop whose background is a
// colour no window of ours has, so that a window that maps before it is
// drawn shows.
class GtkShellUnderLoad : public testing::DesktopShellTest<> {
 protected:
  static constexpr unsigned long kBackdrop = 0xc800c8;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    load_ = std::make_unique<Load>(30);
    if (!load_->running()) GTEST_SKIP() << "needs stress-ng (scripts/setup.sh --test)";
    desktop_ = std::make_unique<ColouredDesktop>(kBackdrop);
    x_ = desktop_->display();
    ASSERT_NE(x_, nullptr);
    testing::DesktopStart s;
    s.assets = embedded_assets();
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    stop_desktop();
    load_.reset();
    desktop_.reset();
  }

  std::unique_ptr<Load> load_;
  std::unique_ptr<ColouredDesktop> desktop_;
  Display* x_ = nullptr;
};

// main is shown only once its view has drawn: the first thing the screen
// shows of it is the translator (slate blue), never its bare background.
TEST_F(GtkShellUnderLoad, MainMapsOnlyOnceItsViewIsDrawn) {
  const Rgb backdrop = middle_of_screen(x_);
  ASSERT_EQ(backdrop, (Rgb{0xc8, 0, 0xc8}));
  Rgb first = backdrop;
  ASSERT_TRUE(pump_until(
      [&] {
        first = middle_of_screen(x_);
        return first != backdrop;
      },
      60000))
      << "main never showed";
  EXPECT_TRUE(first[2] > first[0] + 15 && first[2] > first[1] + 10)
      << "main first showed (" << first[0] << " " << first[1] << " " << first[2] << "), not its view";
  EXPECT_TRUE(until("main", view("main")));
}

// The first frame of main that the screen holds once main is mapped. A thread with a display
// connection of its own hears the map (MapNotify on the root) and from then on reads that area of
// the screen every millisecond until it is no longer the bare desktop: nothing draws in between.
class FirstFrameOfMap {
 public:
  struct Frame {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<unsigned long> px;
    double ms_after_map = 0;
  };

  explicit FirstFrameOfMap(unsigned long backdrop) : backdrop_(backdrop) {
    thread_ = std::thread([this] { watch(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~FirstFrameOfMap() {
    stop_ = true;
    thread_.join();
  }
  // The frame, once there.
  std::optional<Frame> frame() {
    std::lock_guard lock(m_);
    return frame_;
  }

 private:
  void watch() {
    Display* d = XOpenDisplay(nullptr);
    if (d) {
      XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
      XSync(d, False);
    }
    {
      std::lock_guard lock(m_);
      ready_ = true;
    }
    cv_.notify_all();
    if (!d) return;
    std::optional<Frame> geometry;
    while (!stop_ && !geometry) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (!XPending(d) && ::poll(&p, 1, 50) <= 0) continue;
      XEvent e;
      XNextEvent(d, &e);
      XWindowAttributes a;
      // main is the only window of that size the program maps at start.
      if (e.type == MapNotify && XGetWindowAttributes(d, e.xmap.window, &a) && a.width >= 300 && a.height >= 300)
        geometry = Frame{a.x, a.y, a.width, a.height, {}, 0};
    }
    const auto mapped = std::chrono::steady_clock::now();
    while (!stop_ && geometry) {
      XImage* img =
          XGetImage(d, DefaultRootWindow(d), geometry->x, geometry->y, geometry->w, geometry->h, AllPlanes, ZPixmap);
      if (img) {
        Frame f = *geometry;
        std::size_t drawn = 0;
        for (int j = 0; j < f.h; ++j)
          for (int i = 0; i < f.w; ++i) {
            f.px.push_back(XGetPixel(img, i, j) & 0xffffff);
            drawn += f.px.back() != backdrop_;
          }
        XDestroyImage(img);
        if (drawn * 100 >= f.px.size()) {
          f.ms_after_map = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mapped).count();
          std::lock_guard lock(m_);
          frame_ = std::move(f);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XCloseDisplay(d);
  }

  const unsigned long backdrop_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<Frame> frame_;
};

// The share of a frame's drawn pixels (those that are not the desktop) that hold, within a few
// levels a channel, what the screen holds there now.
double share_as_now(Display* d, const FirstFrameOfMap::Frame& f, unsigned long backdrop) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), f.x, f.y, f.w, f.h, AllPlanes, ZPixmap);
  if (!img) return 0;
  std::size_t drawn = 0, same = 0;
  for (int j = 0; j < f.h; ++j)
    for (int i = 0; i < f.w; ++i) {
      const unsigned long was = f.px[static_cast<std::size_t>(j) * f.w + i];
      if (was == backdrop) continue;
      const unsigned long now = XGetPixel(img, i, j) & 0xffffff;
      ++drawn;
      bool near = true;
      for (int shift : {0, 8, 16})
        near =
            near && std::abs(static_cast<int>((was >> shift) & 0xff) - static_cast<int>((now >> shift) & 0xff)) <= 12;
      same += near;
    }
  XDestroyImage(img);
  return drawn ? static_cast<double>(same) / drawn : 0;
}

// The real interface on a desktop of a colour no window of ours has, the first frame of main
// watched from before the program starts.
class GtkShellFirstFrame : public testing::DesktopShellTest<> {
 protected:
  static constexpr unsigned long kBackdrop = 0xc800c8;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    desktop_ = std::make_unique<ColouredDesktop>(kBackdrop);
    x_ = desktop_->display();
    ASSERT_NE(x_, nullptr);
    watch_ = std::make_unique<FirstFrameOfMap>(kBackdrop);
    testing::DesktopStart s;
    s.assets = embedded_assets();
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    stop_desktop();
    watch_.reset();
    desktop_.reset();
  }

  // How much of main's first frame is main as it stands drawn a while later, with its view in.
  double first_frame_as_drawn_later() {
    std::optional<FirstFrameOfMap::Frame> first;
    EXPECT_TRUE(pump_until([&] { return (first = watch_->frame()).has_value(); }, 60000)) << "main was never drawn";
    if (!first) return 0;
    app().flags().sticky.store(true);
    EXPECT_TRUE(until("main", view("main")));
    // Settled: the store's values and the fitted size are in by then.
    pump_until([] { return false; }, 1500);
    const double share = share_as_now(x_, *first, kBackdrop);
    std::cerr << "first frame " << first->ms_after_map << " ms after the map, " << share * 100
              << " % of it as drawn later\n";
    return share;
  }

  std::unique_ptr<ColouredDesktop> desktop_;
  Display* x_ = nullptr;
  std::unique_ptr<FirstFrameOfMap> watch_;
};

// The first frame the screen shows of main is its interface, drawn: not its bare background, a
// blank view or the page's splash.
TEST_F(GtkShellFirstFrame, MainIsPaintedBeforeItIsShown) { EXPECT_GE(first_frame_as_drawn_later(), 0.85); }

// The same watch sees the frame a map before the paint gives: main shown by hand as soon as it
// exists, before its page has loaded.
TEST_F(GtkShellFirstFrame, AMapBeforeThePaintIsSeen) {
  ASSERT_TRUE(window("main")->show());
  EXPECT_LT(first_frame_as_drawn_later(), 0.5);
}

#endif

class GtkShellMinimized : public GtkShell {
 protected:
  std::vector<std::string> launch_args() override { return {"qarn", "--minimized"}; }
};

TEST_F(GtkShellMinimized, MainStaysHiddenWhenThePageAsks) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "show-answered"); }, 30000));
  pump_until([] { return false; }, 200);
  EXPECT_FALSE(window("main")->is_visible().value());
}

}  // namespace
}  // namespace qarn
