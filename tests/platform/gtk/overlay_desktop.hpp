#pragma once
// What the tests that drive the two overlays on a real X display share: the
// program in this process with the real desktop backends (windows, global
// shortcuts, screen capture) and the real recognition, a loopback stand-in
// for the hosted backend that translates every screen batch as
// "BONJOUR LE MONDE", a window of known text, input through the X server
// (xdotool) and screenshots of the whole screen.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
#undef Status

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ai/provider_fake.hpp"
#include "ai/service_state.hpp"
#include "app/startup.hpp"
#include "bridge/backend_config.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "desktop_flow.hpp"
#include "input/clipboard_listener.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/gtk_test_hooks.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "support/x11_picture_window.hpp"
#include "update/updater.hpp"
#include "util/ordered_json.hpp"
#include "windows/overlays.hpp"

namespace qarn::testing {

namespace fs = std::filesystem;
using platform::CapturedImage;
using platform::gtk::pump_until;

inline constexpr int kTextW = 900, kTextH = 160;

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline bool compositor_running(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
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

// A box of the page in CSS pixels: left, top, width, height.
struct PageBox {
  int x = 0, y = 0, w = 0, h = 0;
};

class OverlayDesktop {
 public:
  // Everything but a compositor: call from SetUp, under ASSERT_NO_FATAL_FAILURE.
  void start(int text_x, int text_y) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (sh("command -v xdotool >/dev/null && test -x /usr/bin/convert") != 0)
      GTEST_SKIP() << "needs xdotool and ImageMagick";
    if (!flow_keyring().credential_get("qarn-desktop", "probe")) GTEST_SKIP() << "needs the Secret Service";
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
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

    char tmpl[] = "/tmp/qarn-overlay-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string cmd = fmt::format(
        "/usr/bin/convert -size {}x{} xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 64 "
        "-fill black -annotate +40+105 'Hello world' '{}'",
        kTextW, kTextH, (dir_ / "text.png").string());
    ASSERT_EQ(sh(cmd), 0) << cmd;
    auto picture = platform::fake::read_png_file(dir_ / "text.png");
    ASSERT_TRUE(picture) << picture.error();
    picture_ = std::move(*picture);
    text_ = std::make_unique<PictureWindow>(x_, text_x, text_y, picture_);

    StartOptions o;
    o.app_data_dir = dir_ / "data";
    o.resource_dir = fs::path(QARN_BINARY_DIR) / "src/resources";
    // The loopback fake answers as the hosted backend's proxy.
    config::BackendConfigSources sources;
    sources.build_url = fake_.endpoints().origin;
    sources.build_public_key = "anon-test";
    o.backend_sources = sources;
    o.before_setup = [this](App& app) {
      app.manage(std::make_shared<AiTestEndpoints>(fake_.endpoints()));
      app.manage(std::make_shared<ClipboardListenerEnv>(
          ClipboardListenerEnv{[](std::chrono::milliseconds) { return false; }}));
      // The update checks of main and the updater ask the stand-in, never the release feed.
      update::UpdaterSettings updates;
      updates.endpoints = {fake_.endpoints().origin + "/latest.json"};
      updates.current_version = "0.0.0";
      app.manage(std::make_shared<update::UpdaterSettings>(std::move(updates)));
    };
    auto s = start_shell({"qarn"}, backend(), embedded_assets(), o);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000)) << "main never showed";
    shell_->app->flags().sticky.store(true);
    ASSERT_TRUE(until("main", "document.querySelector('[data-view=\"main\"]')"));
    backend_shim("main");
    ASSERT_NE(shell_->app->platform().hotkeys, nullptr) << "no global shortcuts on this display";
    ASSERT_NE(shell_->app->platform().screen, nullptr) << "no screen capture on this display";
  }

  void stop() {
    if (shell_) {
      pump_until([] { return false; }, 300);
      shell_.reset();
      uninstall_log_sink_for_tests();
      pump_until([] { return false; }, 50);
    }
    text_.reset();
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string run(const std::string& label, const std::string& script) { return run_in(*shell_->host, label, script); }
  bool until(const std::string& label, const std::string& condition, int ms = 20000) {
    return until_in(*shell_->host, label, condition, ms);
  }
  bool visible(const char* label) {
    auto w = shell_->host->get_window(label);
    return w && w->is_visible().value_or(false);
  }
  bool gone(const char* label, int ms = 10000) {
    bool out = pump_until([&] { return !shell_->host->get_window(label); }, ms);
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
  // Input as a person gives it, through the X server.
  void xdo(const std::string& args) {
    ASSERT_EQ(sh("xdotool " + args), 0) << args;
    pump_until([] { return false; }, 120);
  }
  void drag(int x0, int y0, int x1, int y1, bool release = true) {
    xdo(fmt::format("mousemove {} {}", x0, y0));
    xdo("mousedown 1");
    xdo(fmt::format("mousemove {} {}", (x0 + x1) / 2, (y0 + y1) / 2));
    xdo(fmt::format("mousemove {} {}", x1, y1));
    if (release) xdo("mouseup 1");
  }
  CapturedImage screenshot(const std::string& name) {
    const fs::path out = dir_ / (name + ".png");
    EXPECT_EQ(sh("import -window root '" + out.string() + "'"), 0);
    auto img = platform::fake::read_png_file(out);
    return img ? std::move(*img) : CapturedImage{};
  }
  // The picture an overlay's page is served as its backdrop, decoded.
  CapturedImage backdrop(const std::string& label) {
    auto served = serve_overlay_backdrop(*shell_->app, "/__overlay-backdrop/" + label);
    if (!served || !*served) return {};
    const fs::path jpeg = dir_ / (label + "-backdrop.jpg"), png = dir_ / (label + "-backdrop.png");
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
  bool open(const char* label, const char* keys) {
    bool shown = false;
    for (int i = 0; i < 4 && !shown; ++i) {
      xdo(std::string("keydown ") + keys);
      xdo(std::string("keyup ") + keys);
      shown = pump_until([&] { return visible(label); }, 5000);
    }
    if (!shown) sh("echo focus: $(xdotool getwindowfocus 2>&1) >&2");
    return shown && until(label, fmt::format("document.querySelector('[data-view=\"{}\"]')", label));
  }
  // The first element's box in the page, once it is there.
  std::optional<PageBox> box_of(const std::string& label, const std::string& selector) {
    auto rect =
        parse_json(run(label, "JSON.stringify((r => [r.left, r.top, r.width, r.height])(document.querySelector('" +
                                  selector + "').getBoundingClientRect()))"));
    if (!rect || !rect->is_string()) return std::nullopt;
    auto b = parse_json(rect->get<std::string>());
    if (!b || !b->is_array() || b->size() != 4) return std::nullopt;
    return PageBox{static_cast<int>((*b)[0].get<double>()), static_cast<int>((*b)[1].get<double>()),
                   static_cast<int>((*b)[2].get<double>()), static_cast<int>((*b)[3].get<double>())};
  }
  platform::PhysicalPosition origin_of(const char* label) {
    auto w = shell_->host->get_window(label);
    return w ? w->inner_position().value_or(platform::PhysicalPosition{INT32_MIN, INT32_MIN})
             : platform::PhysicalPosition{INT32_MIN, INT32_MIN};
  }

  Display* x_ = nullptr;
  testing::ProviderFake fake_;
  fs::path dir_;
  CapturedImage picture_;
  std::unique_ptr<PictureWindow> text_;
  std::unique_ptr<Shell> shell_;

 private:
  static DesktopBackend backend() {
    DesktopBackend b;
    b.open = platform::gtk::open_gtk_host;
    b.run_loop = platform::gtk::run_gtk_loop;
    b.services = [](platform::Platform& p) {
      static std::unique_ptr<platform::x11::X11HotkeyService> hotkeys;
      static std::unique_ptr<platform::x11::X11ScreenService> screen;
      if (!hotkeys)
        if (auto h = platform::x11::X11HotkeyService::create()) hotkeys = std::move(*h);
      if (!screen)
        if (auto s = platform::x11::X11ScreenService::create()) screen = std::move(*s);
      p.credentials = &flow_keyring();
      p.hotkeys = hotkeys.get();
      p.screen = screen.get();
    };
    return b;
  }
};

}  // namespace qarn::testing
