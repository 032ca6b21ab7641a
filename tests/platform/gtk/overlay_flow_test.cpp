// The two overlays on the real desktop with the real interface, the real
// core and recognition, and a loopback stand-in for the hosted backend: a
// window with known text is sniped with the mouse (xdotool) and its text
// reaches main translated; the same window is translated on screen and the
// translated box covers it; Escape leaves each overlay at every stage. All
// of it with and without a compositing manager (xcompmgr): without one the
// overlay shows the screen as it was, not black.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#undef Status

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/provider_fake.hpp"
#include "ai/service_state.hpp"
#include "bridge/backend_config.hpp"
#include "bridge/embedded_assets.hpp"
#include "desktop_shell.hpp"
#include "platform/fake/fake_capture.hpp"
#include "support/x11_picture_window.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

namespace fs = std::filesystem;
using platform::CapturedImage;
using platform::gtk::pump_until;

constexpr int kTextX = 300, kTextY = 300, kTextW = 900, kTextH = 160;

bool compositor_running(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

// Mean brightness (0..255) of a rectangle of a picture.
double brightness(const CapturedImage& img, int x, int y, int w, int h) {
  double sum = 0;
  long n = 0;
  for (int j = y; j < y + h && j < static_cast<int>(img.height); ++j)
    for (int i = x; i < x + w && i < static_cast<int>(img.width); ++i) {
      const auto* p = img.rgba.data() + (static_cast<std::size_t>(j) * img.width + i) * 4;
      sum += (p[0] + p[1] + p[2]) / 3.0;
      ++n;
    }
  return n ? sum / n : 0;
}

// The share of pixels of a rectangle that differ clearly between two pictures
// (the second one's origin at (ox, oy) of the first).
double changed(const CapturedImage& screen, const CapturedImage& original, int x, int y, int w, int h, int ox, int oy) {
  long diff = 0, n = 0;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) {
      const int u = i - ox, v = j - oy;
      if (u < 0 || v < 0 || u >= static_cast<int>(original.width) || v >= static_cast<int>(original.height)) continue;
      const auto* a = screen.rgba.data() + (static_cast<std::size_t>(j) * screen.width + i) * 4;
      const auto* b = original.rgba.data() + (static_cast<std::size_t>(v) * original.width + u) * 4;
      ++n;
      if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 90) ++diff;
    }
  return n ? static_cast<double>(diff) / n : 0;
}

class OverlayFlow : public testing::DesktopShellTest<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (testing::sh("command -v xdotool >/dev/null && test -x /usr/bin/convert") != 0)
      GTEST_SKIP() << "needs xdotool and ImageMagick";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    if (GetParam()) {
      if (testing::sh("command -v xcompmgr >/dev/null") != 0)
        GTEST_SKIP() << "needs xcompmgr (scripts/setup.sh --test)";
      compositor_ = fork();
      if (compositor_ == 0) {
        execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 100 && !compositor_running(x_); ++i) usleep(50'000);
      ASSERT_TRUE(compositor_running(x_)) << "xcompmgr did not take the compositor selection";
    } else if (compositor_running(x_)) {
      GTEST_SKIP() << "another compositing manager runs on this display";
    }
    ASSERT_TRUE(fake_.ok());
    fake_.server().set_handler([](const fakes::RecordedRequest& r) {
      Json result;
      if (r.body.find("\"0-0\"") != std::string::npos) {
        Json list = Json::array();
        for (int i = 0; i < 10; ++i)
          list.push_back({{"id", fmt::format("0-{}", i)}, {"translation", "BONJOUR LE MONDE"}});
        result = {{"translations", list}};
      } else {
        result = {{"translation", "Bonjour le monde"},
                  {"detected_source_lang", "English"},
                  {"hazard_level", "none"},
                  {"hazard_reason", ""},
                  {"keywords", Json::array()}};
      }
      return fakes::ScriptedReply::json(200, to_json_text(Json{{"result", to_json_text(result)}}));
    });

    const std::string cmd = fmt::format(
        "/usr/bin/convert -size {}x{} xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 64 "
        "-fill black -annotate +40+105 'Hello world' '{}'",
        kTextW, kTextH, (dir() / "text.png").string());
    ASSERT_EQ(testing::sh(cmd), 0) << cmd;
    auto picture = platform::fake::read_png_file(dir() / "text.png");
    ASSERT_TRUE(picture) << picture.error();
    picture_ = std::move(*picture);
    text_ = std::make_unique<testing::PictureWindow>(x_, kTextX, kTextY, picture_);

    testing::DesktopStart start;
    start.assets = embedded_assets();
    start.keyring = true;
    start.real_warmup = true;
    start.services = testing::x11_services;
    start.resource_dir = fs::path(QARN_BINARY_DIR) / "src/resources";
    // The loopback fake answers as the hosted backend's proxy.
    config::BackendConfigSources sources;
    sources.build_url = fake_.endpoints().origin;
    sources.build_public_key = "anon-test";
    start.backend_sources = sources;
    start.before_setup = [this](App& app) { app.manage(std::make_shared<AiTestEndpoints>(fake_.endpoints())); };
    auto started = start_desktop(std::move(start));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000)) << "main never showed";
    app().flags().sticky.store(true);
    ASSERT_TRUE(until("main", "document.querySelector('[data-view=\"main\"]')"));
    backend_shim("main");
    ASSERT_NE(app().platform().hotkeys, nullptr) << "no global shortcuts on this display";
    ASSERT_NE(app().platform().screen, nullptr) << "no screen capture on this display";
  }
  void TearDown() override {
    stop_desktop();
    text_.reset();
    if (compositor_ > 0) {
      kill(compositor_, SIGTERM);
      waitpid(compositor_, nullptr, 0);
    }
    if (x_) XCloseDisplay(x_);
  }

  bool gone(const char* label, int ms = 10000) {
    bool out = pump_until([&] { return !host().get_window(label); }, ms);
    // The shortcuts come back on the run time once the overlay is gone.
    pump_until([] { return false; }, 500);
    return out;
  }
  // This build has no hosted backend address; the page's calls name the
  // loopback stand-in instead, as a configured build would name its own.
  void backend_shim(const std::string& label) {
    const std::string url = to_json_text(Json(fake_.endpoints().origin));
    run(label,
        "{ const h = window.webkit.messageHandlers.invoke; if (!h.__shim) { const post = h.postMessage.bind(h);"
        " h.postMessage = (m) => (m && m.args && 'supabaseUrl' in m.args) ? post({cmd: m.cmd, args: {...m.args,"
        " supabaseUrl: " +
            url + ", supabaseAnonKey: 'anon-test'}}) : post(m); h.__shim = true; } } 1");
  }
  void drag(int x0, int y0, int x1, int y1, bool release = true) {
    xdo(fmt::format("mousemove {} {}", x0, y0));
    xdo("mousedown 1");
    xdo(fmt::format("mousemove {} {}", (x0 + x1) / 2, (y0 + y1) / 2));
    xdo(fmt::format("mousemove {} {}", x1, y1));
    if (release) xdo("mouseup 1");
  }
  CapturedImage screenshot(const std::string& name) {
    const fs::path out = dir() / (name + ".png");
    EXPECT_EQ(testing::sh("import -window root '" + out.string() + "'"), 0);
    auto img = platform::fake::read_png_file(out);
    return img ? std::move(*img) : CapturedImage{};
  }
  // Opens an overlay with its shortcut and waits for its page.
  // The shortcuts are registered again on the run time after each overlay;
  // a press that came before that is pressed again.
  bool open(const char* label, const char* keys) {
    bool shown = false;
    for (int i = 0; i < 4 && !shown; ++i) {
      xdo(std::string("keydown ") + keys);
      xdo(std::string("keyup ") + keys);
      shown = pump_until([&] { return visible(label); }, 5000);
    }
    if (!shown) testing::sh("echo focus: $(xdotool getwindowfocus 2>&1) >&2");
    return shown && until(label, fmt::format("document.querySelector('[data-view=\"{}\"]')", label));
  }

  Display* x_ = nullptr;
  pid_t compositor_ = -1;
  testing::ProviderFake fake_;
  CapturedImage picture_;
  std::unique_ptr<testing::PictureWindow> text_;
};

TEST_P(OverlayFlow, SnipeAndScreenTranslateWithEveryExit) {
  // The snipe overlay shows the screen under it, dimmed, not black.
  // On a loaded machine its picture can take a while to paint: look again until it does.
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  double seen = 0;
  for (int i = 0; i < 40 && seen <= 120; ++i) {
    pump_until([] { return false; }, 500);
    seen = brightness(screenshot("sniper-idle"), kTextX + 10, kTextY + 10, 200, 20);
  }
  EXPECT_GT(seen, 120) << "the overlay hides the screen";
  // Escape while idle, and while dragging.
  xdo("key Escape");
  ASSERT_TRUE(gone("sniper")) << "Escape left the idle snipe overlay open";
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  drag(100, 100, 400, 400, false);
  xdo("key Escape");
  xdo("mouseup 1");
  ASSERT_TRUE(gone("sniper")) << "Escape left the snipe overlay open during a drag";
  // A right click closes it too.
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  xdo("mousemove 500 500 click 3");
  ASSERT_TRUE(gone("sniper")) << "a right click left the snipe overlay open";

  // A snipe of the known text reaches main as its text, translated.
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
  ASSERT_TRUE(gone("sniper", 20000));
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000));
  ASSERT_TRUE(until("main", "/hello\\s*world/i.test(document.querySelector('textarea').value)", 60000))
      << run("main", "document.querySelector('textarea').value");
  ASSERT_TRUE(until("main",
                    "document.querySelector('[data-translation]') && "
                    "document.querySelector('[data-translation]').textContent.includes('Bonjour le monde')",
                    30000))
      << run("main", "document.body.innerText");

  // The screen translation: Escape on the choice quits.
  ASSERT_TRUE(open("screen-translate", "ctrl+alt+t"));
  EXPECT_FALSE(visible("main")) << "the chooser hides main";
  xdo("key Escape");
  ASSERT_TRUE(gone("screen-translate")) << "Escape left the chooser open";
  EXPECT_FALSE(visible("main")) << "main stays hidden after the overlay";

  // Escape in the zone selector goes back to the choice; a zone of the known text is translated in place.
  ASSERT_TRUE(open("screen-translate", "ctrl+alt+t"));
  backend_shim("screen-translate");
  run("screen-translate", "document.querySelector('[data-choose=\"zone\"]').click(); 1");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-zone-selector]')"));
  xdo("key Escape");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-choice]')"))
      << "Escape in the selector did not go back to the choice";
  run("screen-translate", "document.querySelector('[data-choose=\"zone\"]').click(); 1");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-zone-selector]')"));
  drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-box]')", 60000))
      << run("screen-translate", "document.body.innerText");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-box]').textContent === 'BONJOUR LE MONDE'"));
  pump_until([] { return false; }, 800);
  auto rect = parse_json(run("screen-translate",
                             "JSON.stringify((r => [r.left, r.top, r.width, "
                             "r.height])(document.querySelector('[data-box]').getBoundingClientRect()))"));
  ASSERT_TRUE(rect && rect->is_string());
  auto box = parse_json(rect->get<std::string>()).value();
  const int bx = static_cast<int>(box[0].get<double>()), by = static_cast<int>(box[1].get<double>());
  const int bw = static_cast<int>(box[2].get<double>()), bh = static_cast<int>(box[3].get<double>());
  EXPECT_GE(bx, kTextX - 20);
  EXPECT_GE(by, kTextY - 20);
  EXPECT_LE(bx + bw, kTextX + kTextW + 20);
  // Drawn there: not blank, and no longer the original text (looked at again until painted, for a loaded machine).
  double contrast = 0, differs = 0;
  for (int k = 0; k < 40 && (contrast <= 100 || differs <= 0.02); ++k) {
    if (k > 0) pump_until([] { return false; }, 500);
    auto shot = screenshot("translated");
    double lo = 255, hi = 0;
    for (int j = by + 2; j < by + bh - 2; j += 2)
      for (int i = bx + 2; i < bx + bw - 2; i += 2) {
        const double v = brightness(shot, i, j, 1, 1);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    contrast = hi - lo;
    differs = changed(shot, picture_, bx, by, bw, bh, kTextX, kTextY);
  }
  EXPECT_GT(contrast, 100) << "the box is blank";
  EXPECT_GT(differs, 0.02) << "the original text shows unchanged";
  // Escape while running quits.
  xdo("key Escape");
  ASSERT_TRUE(gone("screen-translate")) << "Escape left the running overlay open";
  app().flags().sticky.store(false);
}

INSTANTIATE_TEST_SUITE_P(Compositor, OverlayFlow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithXcompmgr" : "WithoutCompositor";
                         });

}  // namespace
}  // namespace qarn

#endif
