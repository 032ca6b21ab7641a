// Screen capture on real X servers: the test command's display (a window
// with known text is snipped and translated with the real engine) and a
// private 3840x1080 server split into two XRandR monitors (the overlay on
// the right one). Our windows are the fake ones: what is real here is the
// screen, its pixels and the recognition.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

// Before X11's headers: their macros (None, Status) clash with its names.
#include "platform/fake/fake_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include "x11_test_display.hpp"
#undef Status

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/x11/x11_capture.hpp"
#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_metrics.hpp"
#include "support/x11_picture_window.hpp"
#include "support/x_server.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using platform::ScreenDisplay;
using platform::ScreenRect;
using platform::ScreenPoint;
using testing::PictureWindow;

// A connection closed after everything declared after it; none to no server.
struct Connection {
  Display* d;
  explicit Connection(const char* name) : d(name && *name ? XOpenDisplay(name) : nullptr) {}
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

// An Xvfb of the test's own with one screen of that size, the test's
// connection to it and, when asked, the screen service on it.
class PrivateXvfb : public testing::XServer {
 public:
  explicit PrivateXvfb(const std::string& screen, bool with_service = false)
      : XServer({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}), conn_(name().c_str()) {
    if (with_service && conn_.d) service_ = platform::x11::X11ScreenService::create(name().c_str());
  }
  // Why a test cannot use it; "" when it can.
  std::string failure() const {
    if (name().empty()) return "Xvfb did not start";
    if (!conn_.d) return "no connection to " + name();
    return service_ ? "" : "no screen service: " + service_.error().text;
  }
  Display* display() const { return conn_.d; }
  Result<std::unique_ptr<platform::x11::X11ScreenService>>& service() { return service_; }

 private:
  Connection conn_;
  Result<std::unique_ptr<platform::x11::X11ScreenService>> service_ =
      std::unique_ptr<platform::x11::X11ScreenService>();
};

// Splits the screen into monitors (as xrandr --setmonitor does); the first
// takes over the screen's output.
void set_monitors(Display* d, const std::vector<ScreenDisplay>& monitors, std::size_t primary) {
  Window root = DefaultRootWindow(d);
  int n = 0;
  XRRMonitorInfo* have = XRRGetMonitors(d, root, True, &n);
  RROutput output = have && n > 0 && have[0].noutput > 0 ? have[0].outputs[0] : 0;
  if (have) XRRFreeMonitors(have);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 1);
    m->name = XInternAtom(d, monitors[i].name.c_str(), False);
    m->x = monitors[i].x;
    m->y = monitors[i].y;
    m->width = static_cast<int>(monitors[i].width);
    m->height = static_cast<int>(monitors[i].height);
    m->mwidth = 500;
    m->mheight = 280;
    m->primary = i == primary;
    m->noutput = i == 0 && output ? 1 : 0;
    if (m->noutput) m->outputs[0] = output;
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  XSync(d, False);
}

CapturedImage read_png(const fs::path& file) {
  auto img = platform::fake::read_png_file(file);
  EXPECT_TRUE(img) << img.error().text;
  return img ? std::move(*img) : CapturedImage{};
}

// Known text rendered by ImageMagick (the one in /usr/local/bin is a
// stand-in).
CapturedImage render_text(const std::string& name, int w, int h, const std::string& bg,
                          const std::vector<std::pair<int, std::string>>& lines) {
  static const qarn::testing::ScratchDir dir("capture-test");
  std::string cmd = fmt::format(
      "/usr/bin/convert -size {}x{} 'xc:{}' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 28 "
      "-fill black",
      w, h, bg);
  for (const auto& [y, text] : lines) cmd += fmt::format(" -annotate +20+{} '{}'", y, text);
  const fs::path out = dir / (name + ".png");
  cmd += " '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_png(out);
}

// The capture flows' application: our windows faked, the screen real.
struct DesktopApp {
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeWindowHost& windows = desktop.windows;
  std::unique_ptr<platform::x11::X11ScreenService> screen;
  qarn::testing::ScratchDir data_dir{"capture-app"};
  std::unique_ptr<App> app;

  explicit DesktopApp(const char* display_name) {
    auto s = platform::x11::X11ScreenService::create(display_name);
    EXPECT_TRUE(s) << s.error().text;
    if (s) screen = std::move(*s);
    auto p = desktop.platform();
    p.screen = screen.get();
    // The recognition files the build lays out beside the program.
    app = std::make_unique<App>(p, AppPaths{data_dir.path(), fs::path(QARN_BINARY_DIR) / "src/resources"});
    windows.add_window("main");
  }
  ~DesktopApp() { app.reset(); }
  std::shared_ptr<platform::fake::FakeWindow> overlay(const std::string& label, platform::PhysicalPosition at,
                                                      platform::PhysicalSize size) {
    auto w = windows.add_window(label, true);
    w->set_position(at);
    w->set_size(size);
    return w;
  }
  Json payload(const std::string& name) {
    for (const auto& e : windows.events())
      if (e.name == name) return *parse_json(e.payload_json);
    return nullptr;
  }
};

// The pixel (x, y) of an image.
const std::uint8_t* at(const CapturedImage& img, std::uint32_t x, std::uint32_t y) {
  return img.rgba.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
}

TEST(X11Capture, TwoMonitorsOfOneScreenAndTheirPixels) {
  PrivateXvfb server("3840x1080x24");
  ASSERT_EQ(server.failure(), "");
  Display* d = server.display();
  const std::vector<ScreenDisplay> halves = {{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1920, 1080}};
  set_monitors(d, halves, 0);

  auto screen = platform::x11::X11ScreenService::create(server.name().c_str());
  ASSERT_TRUE(screen) << screen.error().text;
  auto displays = (*screen)->list_displays();
  ASSERT_TRUE(displays) << displays.error().text;
  EXPECT_EQ(*displays, halves);

  // A picture of four colour bands on the right monitor.
  CapturedImage bands{400, 100, std::vector<std::uint8_t>(400 * 100 * 4)};
  const std::uint8_t colours[4][3] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {200, 150, 50}};
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      auto* p = bands.rgba.data() + (y * 400 + x) * 4;
      std::copy(colours[x / 100], colours[x / 100] + 3, p);
      p[3] = 0;  // what a window holds in its unused bits shows as opaque
    }
  PictureWindow window(d, 2020, 50, bands);

  // A region (XGetImage) and the whole display (shared memory) see the same.
  auto region = platform::capture_display_area(**screen, (*displays)[1], 100, 50, 400, 100);
  ASSERT_TRUE(region) << region.error().text;
  auto whole = platform::capture_display_area(**screen, (*displays)[1], 0, 0, 1920, 1080);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(region->width, 400u);
  ASSERT_EQ(whole->width, 1920u);
  for (std::uint32_t x : {0u, 150u, 250u, 399u}) {
    const auto* want = colours[x / 100];
    const auto* got = at(*region, x, 50);
    const auto* got_whole = at(*whole, 100 + x, 100);
    EXPECT_EQ(std::vector<int>(got, got + 4), (std::vector<int>{want[0], want[1], want[2], 255})) << x;
    EXPECT_EQ(std::vector<int>(got_whole, got_whole + 4), (std::vector<int>{want[0], want[1], want[2], 255})) << x;
  }
  // Larger than the display: cut at its edge, never past the screen.
  auto cut = platform::capture_display_area(**screen, (*displays)[1], 1800, 1000, UINT32_MAX, UINT32_MAX);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(cut->width, 120u);
  EXPECT_EQ(cut->height, 80u);
  auto outside = (*screen)->capture_rect(ScreenRect{3800, 0, 100, 100});
  ASSERT_FALSE(outside);
}

// A picture of one colour.
CapturedImage plain(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  CapturedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = r, img.rgba[i + 1] = g, img.rgba[i + 2] = b;
  return img;
}

std::vector<int> pixel(const CapturedImage& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = at(img, x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Waits (generously: a loaded machine may be slow to run the service's
// thread) until the service keeps the bytes of shared memory.
bool keeps(platform::x11::X11ScreenService& screen, std::size_t bytes) {
  for (int i = 0; i < 600 && screen.capture_buffer_bytes() != bytes; ++i) usleep(50'000);
  return screen.capture_buffer_bytes() == bytes;
}

TEST(X11Capture, SharedMemoryIsMadeBehindAFirstCaptureFollowsTheDisplaysAndIsLetGoWhenIdle) {
  PrivateXvfb server("3840x1080x24");
  ASSERT_EQ(server.failure(), "");
  Display* d = server.display();
  PictureWindow red(d, 100, 100, plain(200, 100, 250, 10, 10));
  PictureWindow blue(d, 1920 + 100, 100, plain(200, 100, 10, 10, 250));

  // Kept far longer than the test runs: what is checked is what it holds.
  auto screen = platform::x11::X11ScreenService::create(server.name().c_str(), std::chrono::minutes(10));
  ASSERT_TRUE(screen) << screen.error().text;
  auto whole = (*screen)->list_displays();
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->size(), 1u);  // the screen's one output
  // The first capture of a whole display is read by request and never waits
  // for a segment; the segment for the next ones is made behind it.
  auto first = platform::capture_display_area(**screen, (*whole)[0], 0, 0, 3840, 1080);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ((*screen)->shared_memory_captures(), 0u);
  EXPECT_EQ(pixel(*first, 150, 150), (std::vector<int>{250, 10, 10, 255}));
  ASSERT_TRUE(keeps(**screen, 3840u * 1080 * 4));
  auto all = platform::capture_display_area(**screen, (*whole)[0], 0, 0, 3840, 1080);
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ((*screen)->shared_memory_captures(), 1u);  // read through shared memory
  EXPECT_EQ(all->rgba, first->rgba);
  EXPECT_EQ(pixel(*all, 1920 + 150, 150), (std::vector<int>{10, 10, 250, 255}));

  // The display is split in two: the next whole display is another size,
  // read by request while a segment of its size is made anew.
  set_monitors(d, {{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1920, 1080}}, 0);
  auto halves = (*screen)->list_displays();
  ASSERT_TRUE(halves) << halves.error().text;
  ASSERT_EQ(halves->size(), 2u);
  auto right = platform::capture_display_area(**screen, (*halves)[1], 0, 0, 1920, 1080);
  ASSERT_TRUE(right) << right.error().text;
  EXPECT_EQ((*screen)->shared_memory_captures(), 1u);
  ASSERT_EQ(right->width, 1920u);
  ASSERT_EQ(right->rgba.size(), 1920u * 1080 * 4);
  EXPECT_EQ(pixel(*right, 150, 150), (std::vector<int>{10, 10, 250, 255}));
  EXPECT_EQ(pixel(*right, 1919, 1079), pixel(*all, 3839, 1079));
  ASSERT_TRUE(keeps(**screen, 1920u * 1080 * 4));
  // The same size elsewhere, and the same place after the screen changed:
  // the kept segment is read anew each time, never what it held before.
  auto left = platform::capture_display_area(**screen, (*halves)[0], 0, 0, 1920, 1080);
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_EQ(pixel(*left, 150, 150), (std::vector<int>{250, 10, 10, 255}));
  PictureWindow green(d, 1920 + 100, 100, plain(200, 100, 10, 250, 10));
  auto again = platform::capture_display_area(**screen, (*halves)[1], 0, 0, 1920, 1080);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(pixel(*again, 150, 150), (std::vector<int>{10, 250, 10, 255}));
  EXPECT_EQ((*screen)->shared_memory_captures(), 3u);
  EXPECT_EQ((*screen)->capture_buffer_bytes(), 1920u * 1080 * 4);
  // A region is read by request and leaves the segment as it is.
  auto region = platform::capture_display_area(**screen, (*halves)[1], 100, 100, 50, 50);
  ASSERT_TRUE(region) << region.error().text;
  EXPECT_EQ(pixel(*region, 10, 10), (std::vector<int>{10, 250, 10, 255}));
  EXPECT_EQ((*screen)->shared_memory_captures(), 3u);

  // Not kept at all: every capture by request, no memory held.
  auto unkept = platform::x11::X11ScreenService::create(server.name().c_str(), std::chrono::milliseconds(0));
  ASSERT_TRUE(unkept) << unkept.error().text;
  for (int i = 0; i < 2; ++i) {
    auto once = platform::capture_display_area(**unkept, (*halves)[0], 0, 0, 1920, 1080);
    ASSERT_TRUE(once) << once.error().text;
    EXPECT_EQ(pixel(*once, 150, 150), (std::vector<int>{250, 10, 10, 255}));
  }
  EXPECT_EQ((*unkept)->capture_buffer_bytes(), 0u);
  EXPECT_EQ((*unkept)->shared_memory_captures(), 0u);
  // Kept briefly: made, then let go once idle, and made again after.
  auto brief = platform::x11::X11ScreenService::create(server.name().c_str(), std::chrono::seconds(2));
  ASSERT_TRUE(brief) << brief.error().text;
  ASSERT_TRUE(platform::capture_display_area(**brief, (*halves)[0], 0, 0, 1920, 1080));
  EXPECT_TRUE(keeps(**brief, 1920u * 1080 * 4));
  EXPECT_TRUE(keeps(**brief, 0));
  auto later = platform::capture_display_area(**brief, (*halves)[1], 0, 0, 1920, 1080);
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(pixel(*later, 150, 150), (std::vector<int>{10, 250, 10, 255}));
  EXPECT_TRUE(keeps(**brief, 1920u * 1080 * 4));
  // The service ends while its segment is kept (and, for the first, while
  // one may still be in the making): nothing is left behind or touched after.
  auto ending = platform::x11::X11ScreenService::create(server.name().c_str(), std::chrono::minutes(10));
  ASSERT_TRUE(ending) << ending.error().text;
  ASSERT_TRUE(platform::capture_display_area(**ending, (*halves)[0], 0, 0, 1920, 1080));
  ending->reset();
}

TEST(X11Capture, WorkAreaAndTheWindowInFrontFromTheRootProperties) {
  PrivateXvfb server("1920x1080x24", true);
  ASSERT_EQ(server.failure(), "");
  Display* d = server.display();
  auto& screen = server.service();
  Window root = DefaultRootWindow(d);

  // No window manager: no work area, no window in front.
  EXPECT_FALSE((*screen)->work_area());
  auto none = (*screen)->active_window_frame();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->has_value());

  // What a window manager publishes: two desktops' work areas, the second
  // current; the window in front with a frame of 4, 4, 24, 4 around it.
  long areas[8] = {0, 0, 1920, 1040, 0, 30, 1920, 1050};
  XChangeProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(areas), 8);
  long current = 1;
  XChangeProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&current), 1);
  CapturedImage grey{600, 400, std::vector<std::uint8_t>(600 * 400 * 4, 128)};
  PictureWindow front(d, 100, 80, grey);
  long extents[4] = {4, 4, 24, 4};
  XChangeProperty(d, front.id(), XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(extents), 4);
  long active = static_cast<long>(front.id());
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);

  auto area = (*screen)->work_area();
  ASSERT_TRUE(area) << area.error().text;
  EXPECT_EQ(*area, (ScreenRect{0, 30, 1920, 1050}));
  auto frame = (*screen)->active_window_frame();
  ASSERT_TRUE(frame) << frame.error().text;
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ(**frame, (ScreenRect{96, 56, 608, 428}));

  // The pointer over a window is where it is; over the bare root it lies
  // over no window (as XWayland's does once over a Wayland window).
  XWarpPointer(d, 0, root, 0, 0, 0, 0, 300, 200);
  XSync(d, False);
  auto over = (*screen)->pointer_over_window();
  ASSERT_TRUE(over) << over.error().text;
  EXPECT_EQ(*over, (std::optional<ScreenPoint>(ScreenPoint{300, 200})));
  XWarpPointer(d, 0, root, 0, 0, 0, 0, 1500, 900);
  XSync(d, False);
  auto bare = (*screen)->pointer_over_window();
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_FALSE(bare->has_value());
  EXPECT_EQ((*screen)->pointer_position().value_or(ScreenPoint{}), (ScreenPoint{1500, 900}));

  // Hidden (as ours are during a capture): not in front.
  XUnmapWindow(d, front.id());
  XSync(d, False);
  auto hidden = (*screen)->active_window_frame();
  ASSERT_TRUE(hidden) << hidden.error().text;
  EXPECT_FALSE(hidden->has_value());
  // A window that is gone cannot be read.
  long gone = 0x7ffffff;
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&gone), 1);
  XSync(d, False);
  EXPECT_FALSE((*screen)->active_window_frame());
}

constexpr const char* kLine = "Qarn reads the framed words";

TEST(X11Capture, SnipeOnTheRightMonitorReadsTheFramedText) {
  PrivateXvfb server("3840x1080x24");
  ASSERT_EQ(server.failure(), "");
  Display* d = server.display();
  // The primary monitor is the right one, listed second.
  set_monitors(d, {{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1920, 1080}}, 1);
  // Decoys where the page's coordinates would point without the overlay's
  // origin: the same place on the left monitor.
  PictureWindow decoy(d, 300, 200, render_text("decoy", 700, 80, "white", {{50, "Wrong monitor entirely"}}));
  PictureWindow text(d, 1920 + 300, 200, render_text("line", 700, 80, "white", {{50, kLine}}));

  DesktopApp desktop(server.name().c_str());
  auto sniper = desktop.overlay("sniper", {1920, 0}, {1920, 1080});
  sniper->set_scale(2.0);  // the page's CSS pixels are half the physical ones
  auto answer = process_snipe(*desktop.app, 150, 100, 350, 40);
  ASSERT_TRUE(answer) << answer.error().text;
  const Json r = desktop.payload("ocr-result");
  ASSERT_TRUE(r.is_object());
  const std::string got = r["full_text"].get<std::string>();
  EXPECT_LE(qarn::testing::char_error_rate(got, kLine), 0.1) << got;
  EXPECT_EQ(got.find("Wrong"), std::string::npos) << got;
  EXPECT_EQ(r["scale_factor"].get<double>(), 2.0);
}

TEST(X11Capture, KnownTextOnTheTestDisplayIsSnippedAndTranslated) {
  testing::TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  Display* d = td.get();
  // A pale yellow card with one line, and a two-line paragraph below it.
  auto card = render_text("card", 900, 260, "#fff8d0",
                          {{50, kLine}, {150, "The screen is read in place"}, {190, "and grouped into paragraphs"}});
  PictureWindow window(d, 200, 300, card);

  DesktopApp desktop(nullptr);
  auto answer = process_snipe(*desktop.app, 200, 300, 900, 80);
  ASSERT_TRUE(answer) << answer.error().text;
  const std::string snipped = desktop.payload("ocr-result")["full_text"].get<std::string>();
  EXPECT_LE(qarn::testing::char_error_rate(snipped, kLine), 0.1) << snipped;

  desktop.overlay("screen-translate", {0, 0}, {1920, 1080});
  answer = process_screen_translate_zone(*desktop.app, 150, 250, 1000, 400);
  ASSERT_TRUE(answer) << answer.error().text;
  const Json start = desktop.payload("screen-translate-start");
  EXPECT_EQ(start["capture_rect"], Json::parse(R"({"x":150.0,"y":250.0,"w":1000,"h":400})"));
  const Json segs = desktop.payload("screen-translate-segments")["segments"];
  ASSERT_EQ(segs.size(), 2u) << segs.dump();
  EXPECT_LE(qarn::testing::char_error_rate(segs[0]["text"].get<std::string>(), kLine), 0.1) << segs.dump();
  EXPECT_LE(qarn::testing::char_error_rate(segs[1]["text"].get<std::string>(),
                                           "The screen is read in place and grouped into paragraphs"),
            0.1)
      << segs.dump();
  // Boxes in display pixels, where the window put the text.
  const Json& para = segs[1]["bbox"];
  EXPECT_NEAR(para["x"].get<double>(), 220, 12);
  EXPECT_NEAR(para["y"].get<double>(), 300 + 125, 20);
  EXPECT_GT(para["h"].get<double>(), 60);
  EXPECT_EQ(segs[0]["bg"], "#fff8d0");
  EXPECT_EQ(segs[1]["bg"], "#fff8d0");
}

// The bounding box of the pixels in area that are not the backdrop.
std::optional<ScreenRect> ink_box(const CapturedImage& img, const ScreenRect& area, const std::uint8_t backdrop[3]) {
  std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = at(img, x, y);
      if (p[0] == backdrop[0] && p[1] == backdrop[1] && p[2] == backdrop[2]) continue;
      x0 = std::min<std::int32_t>(x0, static_cast<std::int32_t>(x)), x1 = std::max<std::int32_t>(x1, static_cast<std::int32_t>(x));
      y0 = std::min<std::int32_t>(y0, static_cast<std::int32_t>(y)), y1 = std::max<std::int32_t>(y1, static_cast<std::int32_t>(y));
    }
  if (x1 < 0) return std::nullopt;
  return ScreenRect{area.x + x0, area.y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Snipes dragged tight around one line: the pointer pressed on the ink's
// first pixel and released on its last (the rectangle then ends before the
// last row and column), a pixel beyond them, or a pixel short of them. The
// letters at every edge are read as with room around them: the j's and
// y's tails, which the drag leaves out ("vexing iump quick", "Tvpoqraphy"),
// and the T's top. xterms with their bitmap font and a
// TrueType one at 9 and 20 px, and rendered lines of 9 and 20 px.
TEST(X11Capture, TightSnipesReadTheLettersAtTheirEdges) {
  PrivateXvfb server("800x200x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  Connection conn(server.name().c_str());
  Display* d = conn.d;
  ASSERT_NE(d, nullptr);
  // A white desktop, so that a window's edge is no ink.
  const std::uint8_t white[3] = {255, 255, 255};
  XSetWindowBackground(d, DefaultRootWindow(d), WhitePixel(d, DefaultScreen(d)));
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  DesktopApp desktop(server.name().c_str());
  ASSERT_TRUE(desktop.screen);
  const qarn::testing::ScratchDir dir("tight-snipes");
  const ScreenRect area{0, 0, 800, 200};
  struct Case {
    const char* name;
    std::vector<std::string> xterm_font;  // empty: rendered
    int points;                           // rendered at
    const char* text;
  };
  const Case cases[] = {
      {"xterm-fixed", {"-fn", "fixed"}, 0, "vexing jump quick"},
      {"xterm-fixed", {"-fn", "fixed"}, 0, "Tiny"},
      {"xterm-9px", {"-fa", "DejaVu Sans Mono", "-fs", "6"}, 0, "vexing jump quick"},
      {"xterm-9px", {"-fa", "DejaVu Sans Mono", "-fs", "6"}, 0, "Typography"},
      {"xterm-20px", {"-fa", "DejaVu Sans Mono", "-fs", "15"}, 0, "vexing jump quick"},
      {"xterm-20px", {"-fa", "DejaVu Sans Mono", "-fs", "15"}, 0, "Tiny"},
      {"rendered-9px", {}, 9, "Tiny"},
      {"rendered-9px", {}, 9, "vexing jump quick"},
      {"rendered-20px", {}, 20, "Typography"},
      {"rendered-20px", {}, 20, "vexing jump quick"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} \"{}\"", c.name, c.text));
    std::unique_ptr<qarn::testing::ChildProcess> term;
    std::unique_ptr<PictureWindow> rendered;
    if (!c.xterm_font.empty()) {
      // The cursor hidden: only the text is ink.
      std::vector<std::string> args = {"/usr/bin/xterm", "-display", server.name(), "-geometry", "40x1+60+60", "-bw", "0",
                                       "-b", "8", "-bg", "white", "-fg", "black"};
      args.insert(args.end(), c.xterm_font.begin(), c.xterm_font.end());
      args.insert(args.end(), {"-e", "/bin/sh", "-c", fmt::format("printf '\\033[?25l%s' '{}'; exec sleep 600", c.text)});
      term = std::make_unique<qarn::testing::ChildProcess>(
          args, qarn::testing::ChildOptions{.errors = qarn::testing::ChildOptions::Stream::Discard,
                                             .end_signal = SIGKILL,
                                             .grace = std::chrono::milliseconds(0)});
      ASSERT_TRUE(term->started());
    } else {
      const fs::path png = dir.path() / fmt::format("line-{}.png", n);
      const std::string cmd = fmt::format(
          "/usr/bin/convert -size 600x80 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {} "
          "-fill black -annotate +20+40 '{}' '{}'",
          c.points, c.text, png.string());
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      rendered = std::make_unique<PictureWindow>(d, 60, 60, read_png(png));
    }
    ++n;
    // The line once it is drawn: the same box in two captures in a row.
    std::optional<ScreenRect> box, last;
    for (int i = 0; i < 3000; ++i) {
      auto shot = desktop.screen->capture_rect(area);
      ASSERT_TRUE(shot) << shot.error().text;
      box = ink_box(*shot, area, white);
      if (box && last && box->x == last->x && box->y == last->y && box->width == last->width &&
          box->height == last->height)
        break;
      last = box;
      box.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(box) << "the line was not drawn";
    for (const int margin : {-1, 0, 1}) {
      SCOPED_TRACE(fmt::format("{} px of margin, the ink {}x{}", margin, box->width, box->height));
      (void)desktop.windows.take_events();
      auto answer = process_snipe(*desktop.app, box->x - margin, box->y - margin,
                                  static_cast<std::uint32_t>(box->width - 1 + 2 * margin),
                                  static_cast<std::uint32_t>(box->height - 1 + 2 * margin));
      ASSERT_TRUE(answer) << answer.error().text;
      const Json r = desktop.payload("ocr-result");
      ASSERT_TRUE(r.is_object());
      EXPECT_EQ(r["full_text"].get<std::string>(), c.text);
    }
  }
}

// A window of this process (its _NET_WM_PID says so), mapped at once.
Window own_window(Display* d, int x, int y, int w, int h) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x303030;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// The wait for the screen under our windows ends as soon as it has been
// drawn again, also where two windows under ours meet in the middle of it
// (each draws only its own part), and what it shows then is theirs.
TEST(X11Capture, TheWaitForTheScreenUnderOursEndsOnceEveryWindowUnderItHasDrawn) {
  PrivateXvfb server("1280x720x24", true);
  ASSERT_EQ(server.failure(), "");
  Display* d = server.display();
  auto& screen = server.service();
  // Two windows side by side, meeting at x 203 (in no step of 8 from ours),
  // and the root's own background beside them; each is drawn by the server
  // from its background.
  struct Under {
    int x, w;
    unsigned long pixel;
  } under[] = {{60, 143, 0xd02020}, {203, 301, 0x20d020}};
  for (const auto& u : under) {
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), u.x, 100, static_cast<unsigned>(u.w), 300, 0, 0,
                                     u.pixel);
    XMapWindow(d, win);
  }
  XSync(d, False);
  for (int at_x : {100, 37}) {
    SCOPED_TRACE(at_x);
    const ScreenRect ours{at_x, 150, 451, 200};
    Window win = own_window(d, ours.x, ours.y, ours.width, ours.height);
    const auto t0 = std::chrono::steady_clock::now();
    (*screen)->redraw_after(
        [&] {
          XUnmapWindow(d, win);
          XSync(d, False);
        },
        {ours}, std::chrono::seconds(30));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the wait ran to its cap";
    auto seen = (*screen)->capture_rect(ScreenRect{ours.x, ours.y, ours.width, ours.height});
    ASSERT_TRUE(seen) << seen.error().text;
    EXPECT_EQ(pixel(*seen, static_cast<std::uint32_t>(150 - ours.x), 100), (std::vector<int>{0xd0, 0x20, 0x20, 255}));
    EXPECT_EQ(pixel(*seen, static_cast<std::uint32_t>(300 - ours.x), 100), (std::vector<int>{0x20, 0xd0, 0x20, 255}));
    XDestroyWindow(d, win);
    XSync(d, False);
  }
}

// Whether another client holds the keyboard: it cannot take it.
bool keyboard_taken(Display* d) {
  const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return r == AlreadyGrabbed;
}

// While an overlay is on its way up the keyboard is ours: the window the
// user was in hears none of it, an Escape typed then is seen, and once one
// of our windows has the focus the keyboard is given back.
TEST(X11Capture, TheKeyboardHeldForAnOverlayKeepsWhatIsTypedFromTheWindowUnderIt) {
  PrivateXvfb server("1280x720x24", true);
  ASSERT_EQ(server.failure(), "");
  Display* d = server.display();
  auto& screen = server.service();
  Connection user(server.name().c_str());
  Window typed_in = XCreateSimpleWindow(user.d, DefaultRootWindow(user.d), 10, 10, 200, 100, 0, 0, 0xffffff);
  XSelectInput(user.d, typed_in, KeyPressMask);
  XMapWindow(user.d, typed_in);
  XSync(user.d, False);
  XSetInputFocus(user.d, typed_in, RevertToParent, CurrentTime);
  XSync(user.d, False);
  const KeyCode escape = XKeysymToKeycode(d, XK_Escape), letter = XKeysymToKeycode(d, XK_a);

  for (bool press_escape : {true, false}) {
    SCOPED_TRACE(press_escape ? "Escape typed" : "a letter typed");
    XSetInputFocus(user.d, typed_in, RevertToParent, CurrentTime);
    XSync(user.d, False);
    auto hold = (*screen)->hold_keyboard();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(keyboard_taken(d));
    const KeyCode key = press_escape ? escape : letter;
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XSync(d, False);
    // The overlay comes up with the focus.
    Window overlay = own_window(d, 0, 0, 1280, 720);
    XSetInputFocus(d, overlay, RevertToParent, CurrentTime);
    XSync(d, False);
    EXPECT_EQ(hold->end(), press_escape);
    EXPECT_FALSE(keyboard_taken(d)) << "the keyboard stays held";
    XSync(user.d, False);
    int heard = 0;
    while (XPending(user.d) > 0) {
      XEvent ev;
      XNextEvent(user.d, &ev);
      heard += ev.type == KeyPress;
    }
    EXPECT_EQ(heard, 0) << "the window under the overlay heard the key";
    XDestroyWindow(d, overlay);
    XSync(d, False);
  }
}

// A plain window of one colour: the desktop behind the windows sniped.
struct Backdrop {
  Display* d;
  Window w;
  Backdrop(Display* display, int x, int y, int width, int height, unsigned long pixel) : d(display) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = pixel;
    w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, w);
    XSync(d, False);
  }
  ~Backdrop() {
    XDestroyWindow(d, w);
    XSync(d, False);
  }
};

// The window's outer box on the screen, its frame (the X border) taken in.
ScreenRect outer_box(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  Window child = 0;
  int x = 0, y = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return ScreenRect{x - a.border_width, y - a.border_width, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

// The mapped top-level window titled so, waited for up to 30 s; 0 if none.
Window mapped_window_titled(Display* d, const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes a{};
        if (XFetchName(d, kids[i], &name) && name) {
          if (title == name && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) found = kids[i];
          XFree(name);
        }
      }
      if (kids) XFree(kids);
    }
    if (found) return found;
    usleep(20'000);
  }
  return 0;
}

// Whether the window in the box has drawn its text: dark ink inside its
// frame, and two captures in a row the same (up to 30 s).
bool drawn(platform::ScreenService& screen, const ScreenRect& box) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::uint8_t> before;
  while (std::chrono::steady_clock::now() < deadline) {
    auto img = screen.capture_rect(box);
    if (!img) return false;
    bool ink = false;
    for (std::uint32_t y = 2; y + 2 < img->height && !ink; ++y)
      for (std::uint32_t x = 2; x + 2 < img->width && !ink; ++x) ink = at(*img, x, y)[0] < 80;
    if (ink && img->rgba == before) return true;
    before = std::move(img->rgba);
    usleep(50'000);
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += (s.empty() ? "" : " ") + l;
  return s;
}

// Real windows sniped past their frames, from small to large text (an
// xterm at 7-24 pt, its X border the frame; a GTK window at 12-32 px, a
// frame round its label), on a desktop of another colour. The frame was read as a letter at a line's
// first or last place ("Iplease call Dr. Smith", "Print totall",
// "[Chapter ]"); the windows' own first and last "l", "I" and "|" stay.
TEST(X11Capture, RealWindowsSnipedPastTheirFramesReadOnlyTheirText) {
  testing::TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  Display* d = td.get();
  Backdrop desk(d, 0, 0, 1000, 700, 0x3c6e9e);
  DesktopApp desktop(nullptr);
  auto snipe = [&](const ScreenRect& r) {
    auto answer = process_snipe(*desktop.app, r.x, r.y, static_cast<std::uint32_t>(r.width),
                                static_cast<std::uint32_t>(r.height));
    EXPECT_TRUE(answer) << answer.error().text;
    const Json j = desktop.payload("ocr-result");
    desktop.windows.take_events();
    return j.is_object() ? j["full_text"].get<std::string>() : std::string("(no result)");
  };

  struct Term {
    int points;
    const char* border;
    std::vector<std::string> lines;
    int past;
    bool bottom_cut;  // the snipe ends at the last line's bottom
  } terms[] = {
      {7, "black", {"please call Dr. Smith", "before noon today"}, 2, false},
      {7, "grey70", {"look at it all", "I will tell"}, 15, false},
      {11, "black", {"Print total", "Chapter II"}, 15, false},
      {11, "grey70", {"please call Dr. Smith", "before noon today"}, 2, true},
      {15, "grey50", {"look at it all", "I will tell"}, 8, false},
      {15, "black", {"please call Dr. Smith", "the heating system"}, 8, true},
      {24, "grey70", {"Print total", "Chapter II"}, 2, false},
      {24, "black", {"lots of small things left"}, 15, false},
  };
  int n = 0;
  for (const auto& t : terms) {
    const std::string title = fmt::format("frames-xterm-{}", n++);
    SCOPED_TRACE(fmt::format("{}: {} pt, {} frame, {} px past", title, t.points, t.border, t.past));
    std::string shown = "\033[?25l";  // no cursor
    for (std::size_t i = 0; i < t.lines.size(); ++i) shown += (i ? "\n" : "") + t.lines[i];
    std::size_t cols = 0;
    for (const auto& l : t.lines) cols = std::max(cols, l.size());
    const std::vector<std::string> args = {
        "xterm", "-geometry", fmt::format("{}x{}+60+60", cols + 2, t.lines.size()), "-bw", "1", "-bd", t.border,
        "-b", "3", "-fa", "DejaVu Sans Mono", "-fs", std::to_string(t.points), "-bg", "white", "-fg", "black",
        "-T", title, "-hold", "-e", "printf", "%s", shown};
    testing::ChildProcess xterm(args, {.errors = testing::ChildOptions::Stream::Discard, .grace = {}});
    const Window w = mapped_window_titled(d, title);
    ASSERT_NE(w, 0u) << "xterm did not map";
    const ScreenRect box = outer_box(d, w);
    ASSERT_TRUE(drawn(*desktop.screen, box)) << "xterm did not draw";
    // Past the frame on every side, and just inside it (the control: what
    // the window's text reads as without its frame).
    ScreenRect r{box.x - t.past, box.y - t.past, box.width + 2 * t.past, box.height + 2 * t.past};
    ScreenRect inside{box.x + 2, box.y + 2, box.width - 4, box.height - 4};
    // Cut through the last line's lowest rows, the frame below left out.
    if (t.bottom_cut) r.height = t.past + box.height - 6, inside.height = box.height - 8;
    // xterm may draw its lines one at a time: the control is read again
    // until it shows them all.
    std::string plain;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do plain = snipe(inside);
    while (plain != joined(t.lines) && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(plain, joined(t.lines)) << "the control itself misreads";
    EXPECT_EQ(snipe(r), plain);
  }

  // A GTK window: a frame of the theme's kind round a label, its padding
  // what a control's is.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Label {
    int px;
    const char* frame;
    const char* text;
    int pad_right;
    int past;
  } labels[] = {
      {20, "#000000", "Print total", 4, 5},
      {20, "#000000", "Print total", 4, 12},
      {16, "#000000", "Chapter II", 3, 8},
      {32, "#c0bfbc", "Chapter II", 6, 15},
      {12, "#c0bfbc", "left | right |", 3, 8},
      {32, "#000000", "left | right |", 5, 2},
      {16, "#c0bfbc", "Please call Dr. Smith before noon\nso the heating system works", 9, 6},
      // The frame 9 px past the paragraph's longest line, "system" at its end.
      {16, "#c0bfbc", "Please call Dr. Smith\nabout the heating system", 9, 6},
      {20, "#9a9996", "look at the third line\nlots of small things left", 4, 10},
  };
  for (const auto& l : labels) {
    SCOPED_TRACE(fmt::format("GTK {} px, {} frame, {} px past: {}", l.px, l.frame, l.past, l.text));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* label = gtk_label_new(l.text);
    gtk_container_add(GTK_CONTAINER(frame), label);
    gtk_container_add(GTK_CONTAINER(window), frame);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rules = fmt::format(
        "window {{ background: white; }} frame > border {{ border: 1px solid {}; }} "
        "label {{ font: {}px \"DejaVu Sans\"; color: black; padding: 3px {}px 3px {}px; }}",
        l.frame, l.px, l.pad_right, l.pad_right);
    ASSERT_TRUE(gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr));
    for (GtkWidget* wid : {window, frame, label})
      gtk_style_context_add_provider(gtk_widget_get_style_context(wid), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_USER);
    g_object_unref(css);
    gtk_window_move(GTK_WINDOW(window), 100, 400);
    bool painted = false;
    g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer done) -> gboolean {
                             *static_cast<bool*>(done) = true;
                             return FALSE;
                           }),
                           &painted);
    gtk_widget_show_all(window);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!painted && std::chrono::steady_clock::now() < deadline)
      if (!g_main_context_iteration(nullptr, FALSE)) usleep(5'000);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    gdk_display_sync(gdk_display_get_default());
    ASSERT_TRUE(painted) << "the window did not draw";
    const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    const ScreenRect box = outer_box(gdk_x11_display_get_xdisplay(gdk_display_get_default()), xid);
    ASSERT_TRUE(drawn(*desktop.screen, box)) << "the window's pixels did not settle";
    const ScreenRect r{box.x - l.past, box.y - l.past, box.width + 2 * l.past, box.height + 2 * l.past};
    const ScreenRect inside{box.x + 2, box.y + 2, box.width - 4, box.height - 4};
    std::string want = l.text;
    if (const auto nl = want.find('\n'); nl != std::string::npos) want[nl] = ' ';
    const std::string plain = snipe(inside);
    EXPECT_EQ(plain, want) << "the control itself misreads";
    EXPECT_EQ(snipe(r), plain);
    gtk_widget_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {}
  }
}

}  // namespace
}  // namespace qarn
