#pragma once
// The desktop fixture for the tests that drive the two overlays on a real X
// display: the program with the real desktop backends (windows, global
// shortcuts, screen capture) and the real recognition, a loopback stand-in
// for the hosted backend that translates every screen segment as
// "BONJOUR LE MONDE", a window of known text, input through the X server
// (xdotool), screenshots of the whole screen and what the tests compare in
// them.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/provider_fake.hpp"
#include "bridge/embedded_assets.hpp"
#include "desktop_shell.hpp"
#include "platform/fake/fake_capture.hpp"
#include "windows/overlays.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#include "platform/x11/x11_error_trap.hpp"
#include "support/x11_picture_window.hpp"

namespace qarn::testing {

using platform::CapturedImage;

inline constexpr int kTextW = 900, kTextH = 160;

inline bool compositor_running(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

// A picture of one colour.
inline CapturedImage plain(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  CapturedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = r, img.rgba[i + 1] = g, img.rgba[i + 2] = b;
  return img;
}

// Mean brightness (0..255) of a rectangle of a picture.
inline double brightness(const CapturedImage& img, int x, int y, int w, int h) {
  double sum = 0;
  long n = 0;
  for (int j = std::max(y, 0); j < y + h && j < static_cast<int>(img.height); ++j)
    for (int i = std::max(x, 0); i < x + w && i < static_cast<int>(img.width); ++i) {
      const auto* p = img.rgba.data() + (static_cast<std::size_t>(j) * img.width + i) * 4;
      sum += (p[0] + p[1] + p[2]) / 3.0;
      ++n;
    }
  return n ? sum / n : 0;
}

// The share of a rectangle's pixels (inside the picture) that are not the
// colour, beyond what JPEG does to a flat area.
inline double off_colour(const CapturedImage& img, int x, int y, int w, int h, const std::uint8_t* rgb) {
  long off = 0, n = 0;
  for (int j = std::max(y, 0); j < y + h && j < static_cast<int>(img.height); ++j)
    for (int i = std::max(x, 0); i < x + w && i < static_cast<int>(img.width); ++i) {
      const auto* p = img.rgba.data() + (static_cast<std::size_t>(j) * img.width + i) * 4;
      ++n;
      if (std::abs(p[0] - rgb[0]) + std::abs(p[1] - rgb[1]) + std::abs(p[2] - rgb[2]) > 60) ++off;
    }
  return n ? static_cast<double>(off) / n : 1;
}

// The share of pixels of a rectangle that differ clearly between two pictures
// (the second one's origin at (ox, oy) of the first).
inline double changed(const CapturedImage& screen, const CapturedImage& original, int x, int y, int w, int h, int ox,
                      int oy) {
  long diff = 0, n = 0;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) {
      const int u = i - ox, v = j - oy;
      if (u < 0 || v < 0 || u >= static_cast<int>(original.width) || v >= static_cast<int>(original.height)) continue;
      if (i < 0 || j < 0 || i >= static_cast<int>(screen.width) || j >= static_cast<int>(screen.height)) continue;
      const auto* a = screen.rgba.data() + (static_cast<std::size_t>(j) * screen.width + i) * 4;
      const auto* b = original.rgba.data() + (static_cast<std::size_t>(v) * original.width + u) * 4;
      ++n;
      if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 90) ++diff;
    }
  return n ? static_cast<double>(diff) / n : 0;
}

// A window that draws itself, as programs do: it has no background for the
// server to paint, so when a window above it goes, what was there stays on
// the screen until this client, on its own thread and connection, answers
// the exposure, `answer_ms` after it came (a busy program, a loaded machine).
class SelfDrawnWindow {
 public:
  SelfDrawnWindow(int x, int y, int w, int h, const std::uint8_t* rgb, int answer_ms = 0)
      : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = None;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    XSetForeground(d_, gc_, (static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]);
    XSelectInput(d_, w_, ExposureMask);
    XMapRaised(d_, w_);
    XSync(d_, False);
    thread_ = std::thread([this, answer_ms] {
      using Clock = std::chrono::steady_clock;
      std::optional<Clock::time_point> due;
      while (!stop_) {
        while (XPending(d_) > 0) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == Expose && !due) due = Clock::now() + std::chrono::milliseconds(answer_ms);
        }
        if (due && Clock::now() >= *due) {
          XFillRectangle(d_, w_, gc_, 0, 0, 1 << 14, 1 << 14);
          due.reset();
        }
        XFlush(d_);
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        poll(&fd, 1, 20);
      }
    });
  }
  ~SelfDrawnWindow() {
    if (!d_) return;
    stop_ = true;
    thread_.join();
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }

 private:
  Display* d_;
  ::Window w_ = 0;
  GC gc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A window whose text changes every `every_ms`, as a clock, subtitles or a
// progress text do: it shows its pictures in turn, drawn by the server from
// its background, on a thread and connection of its own, until it is told
// to stop on one.
class ChangingWindow {
 public:
  ChangingWindow(int x, int y, const std::vector<CapturedImage>& pictures, int every_ms = 50)
      : d_(XOpenDisplay(nullptr)) {
    if (!d_ || pictures.empty()) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, pictures[0].width, pictures[0].height, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    for (const auto& p : pictures) pixmaps_.push_back(picture_pixmap(d_, w_, p));
    XSetWindowBackgroundPixmap(d_, w_, pixmaps_[0]);
    XMapRaised(d_, w_);
    XSync(d_, False);
    thread_ = std::thread([this, every_ms] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
        const int last = stop_at_;
        const std::size_t next = last >= 0 ? static_cast<std::size_t>(last) : (shown_ + 1) % pixmaps_.size();
        if (next == shown_) continue;
        XSetWindowBackgroundPixmap(d_, w_, pixmaps_[next]);
        XClearWindow(d_, w_);
        XSync(d_, False);
        shown_ = next;
      }
    });
  }
  ~ChangingWindow() {
    if (!d_) return;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(d_, w_);
    for (Pixmap p : pixmaps_) XFreePixmap(d_, p);
    XCloseDisplay(d_);
  }
  // From now on it shows the picture `index` and no other.
  void stop_at(std::size_t index) { stop_at_ = static_cast<int>(index); }
  std::size_t shown() const { return shown_; }

 private:
  Display* d_;
  ::Window w_ = 0;
  std::vector<Pixmap> pixmaps_;
  std::atomic<bool> stop_{false};
  std::atomic<int> stop_at_{-1};
  std::atomic<std::size_t> shown_{0};
  std::thread thread_;
};

// A box of the page in CSS pixels: left, top, width, height.
struct PageBox {
  int x = 0, y = 0, w = 0, h = 0;
};

// The box a page script gave as the JSON text of [left, top, width, height].
inline std::optional<PageBox> page_box(const std::string& answer) {
  auto rect = parse_json(answer);
  if (!rect || !rect->is_string()) return std::nullopt;
  auto b = parse_json(rect->get<std::string>());
  if (!b || !b->is_array() || b->size() != 4) return std::nullopt;
  return PageBox{static_cast<int>((*b)[0].get<double>()), static_cast<int>((*b)[1].get<double>()),
                 static_cast<int>((*b)[2].get<double>()), static_cast<int>((*b)[3].get<double>())};
}

template <class Base = ::testing::Test>
class OverlayDesktopTest : public DesktopShellTest<Base> {
 protected:
  void TearDown() override {
    this->stop_desktop();
    text_.reset();
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
  }

  // Everything but a compositor, the window of known text at (text_x,
  // text_y): call from SetUp, under ASSERT_NO_FATAL_FAILURE.
  void start_overlays(int text_x, int text_y, void (*services)(platform::Platform&) = x11_services) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (sh("command -v xdotool >/dev/null && test -x /usr/bin/convert") != 0)
      GTEST_SKIP() << "needs xdotool and ImageMagick";
    if (!have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    ASSERT_TRUE(fake_.ok());
    fake_.server().set_handler([](const fakes::RecordedRequest& r) {
      return proxy_reply(
          r, [](const std::string&) { return "BONJOUR LE MONDE"; }, "Bonjour le monde");
    });

    const std::string cmd = fmt::format(
        "/usr/bin/convert -size {}x{} xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 64 "
        "-fill black -annotate +40+105 'Hello world' '{}'",
        kTextW, kTextH, (this->dir() / "text.png").string());
    ASSERT_EQ(sh(cmd), 0) << cmd;
    auto picture = platform::fake::read_png_file(this->dir() / "text.png");
    ASSERT_TRUE(picture) << picture.error().text;
    picture_ = std::move(*picture);
    text_ = std::make_unique<PictureWindow>(x_, text_x, text_y, picture_);

    DesktopStart s;
    s.assets = embedded_assets();
    s.keyring = true;
    s.real_warmup = true;
    s.services = services;
    s.resource_dir = std::filesystem::path(QARN_BINARY_DIR) / "src/resources";
    // The loopback fake answers as the hosted backend's proxy.
    config::BackendConfigSources sources;
    sources.build_url = fake_.endpoints().origin;
    sources.build_public_key = "anon-test";
    s.backend_sources = sources;
    s.ai = fake_.endpoints();
    s.trust = fake_.trust();
    s.update_feed = fake_.endpoints().origin + "/latest.json";
    // Counts the shortcuts registered again after a window ends, so that a
    // test waits for that instead of for a while.
    s.before_setup = [reloads = reloads_](App& app) {
      auto calls = window_upcalls(app);
      calls.reload_shortcuts = [reloads, inner = std::move(calls.reload_shortcuts)](App& a) {
        if (inner) inner(a);
        ++*reloads;
      };
      give_window_upcalls(app, std::move(calls));
    };
    auto started = this->start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_NO_FATAL_FAILURE(this->pin_main());
    backend_shim("main");
    ASSERT_NE(this->app().platform().hotkeys, nullptr) << "no global shortcuts on this display";
    ASSERT_NE(this->app().platform().screen, nullptr) << "no screen capture on this display";
  }

  // Whether the X server shows the window, as a click there would find it:
  // GTK counts a window shown as soon as it asks for the map, which waits in
  // its output until the event loop runs again.
  bool on_screen(const std::string& label) {
    const auto id = platform::gtk::x11_window_for_tests(this->host(), label);
    if (!id) return false;
    platform::x11::XErrorTrap trap(x_);
    XWindowAttributes a{};
    return XGetWindowAttributes(x_, id, &a) && trap.sync() == 0 && a.map_state == IsViewable;
  }
  // The overlay is gone, and the shortcuts it took are back: they come back
  // on the run time once it is gone.
  bool gone(const std::string& label, int ms = 10000) {
    auto opened = reloads_at_open_.find(label);
    if (opened == reloads_at_open_.end()) {
      // Opened some other way: no count to wait for.
      bool out = pump_until([&] { return !this->window(label); }, ms);
      pump_until([] { return false; }, 500);
      return out;
    }
    const int before = opened->second;
    reloads_at_open_.erase(opened);
    return pump_until([&] { return !this->window(label) && reloads_->load() > before; }, ms);
  }
  // This build has no hosted backend address; the page's calls name the
  // loopback stand-in instead, as a configured build would name its own.
  void backend_shim(const std::string& label) {
    this->run(label,
              "{ const h = window.webkit.messageHandlers.invoke; if (!h.__shim) { const post = h.postMessage.bind(h);"
              " h.postMessage = (m) => (m && m.args && 'supabaseUrl' in m.args) ? post({cmd: m.cmd, args: {...m.args,"
              " supabaseUrl: " +
                  this->q(fake_.endpoints().origin) +
                  ", supabaseAnonKey: 'anon-test'}}) : post(m); h.__shim = true; } } 1");
  }
  void drag(int x0, int y0, int x1, int y1, bool release = true) {
    this->xdo(fmt::format("mousemove {} {}", x0, y0));
    this->xdo("mousedown 1");
    this->xdo(fmt::format("mousemove {} {}", (x0 + x1) / 2, (y0 + y1) / 2));
    this->xdo(fmt::format("mousemove {} {}", x1, y1));
    if (release) this->xdo("mouseup 1");
  }
  CapturedImage screenshot(const std::string& name) {
    const std::filesystem::path out = this->dir() / (name + ".png");
    EXPECT_EQ(sh("import -window root '" + out.string() + "'"), 0);
    auto img = platform::fake::read_png_file(out);
    return img ? std::move(*img) : CapturedImage{};
  }
  // The picture an overlay's page is served as its backdrop, decoded.
  CapturedImage backdrop(const std::string& label) {
    auto served = serve_overlay_backdrop(this->app(), "/__overlay-backdrop/" + label);
    if (!served || !*served) return {};
    const auto jpeg = this->dir() / (label + "-backdrop.jpg"), png = this->dir() / (label + "-backdrop.png");
    {
      std::ofstream f(jpeg, std::ios::binary);
      f.write(reinterpret_cast<const char*>((*served)->body.data()),
              static_cast<std::streamsize>((*served)->body.size()));
    }
    EXPECT_EQ(sh("/usr/bin/convert '" + jpeg.string() + "' '" + png.string() + "'"), 0);
    auto img = platform::fake::read_png_file(png);
    return img ? std::move(*img) : CapturedImage{};
  }
  // Opens an overlay with its shortcut and waits for its page.
  // The shortcuts are registered again on the run time after each overlay;
  // a press that came before that is pressed again.
  bool open(const std::string& label, const std::string& keys) {
    reloads_at_open_[label] = reloads_->load();
    bool shown = false;
    for (int i = 0; i < 4 && !shown; ++i) {
      this->xdo("keydown " + keys);
      this->xdo("keyup " + keys);
      shown = pump_until([&] { return this->visible(label); }, 5000);
    }
    if (!shown) sh("echo focus: $(xdotool getwindowfocus 2>&1) >&2");
    return shown && this->until(label, this->view(label));
  }
  // The first element's box in the page, once it is there.
  std::optional<PageBox> box_of(const std::string& label, const std::string& selector) {
    return page_box(
        this->run(label, "JSON.stringify((r => [r.left, r.top, r.width, r.height])(document.querySelector('" +
                             selector + "').getBoundingClientRect()))"));
  }
  platform::PhysicalPosition origin_of(const std::string& label) {
    auto w = this->window(label);
    return w ? w->inner_position().value_or(platform::PhysicalPosition{INT32_MIN, INT32_MIN})
             : platform::PhysicalPosition{INT32_MIN, INT32_MIN};
  }

  Display* x_ = nullptr;
  // Shared with the program's upcall, which a task may still run after the test.
  std::shared_ptr<std::atomic<int>> reloads_ = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, int> reloads_at_open_;
  ProviderFake fake_;
  CapturedImage picture_;
  std::unique_ptr<PictureWindow> text_;
};

}  // namespace qarn::testing
