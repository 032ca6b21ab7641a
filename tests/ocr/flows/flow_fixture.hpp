#pragma once
// The capture flows on the fake platform: windows, screen and credentials
// without a desktop, a settings folder of their own, and a recognition
// step that the test scripts (the real engine has tests of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "platform/capture.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "support/scratch_dir.hpp"
#include "util/ordered_json.hpp"
#include "windows/overlays.hpp"
#include "windows/upcalls.hpp"
#include "windows/window_commands.hpp"

namespace qarn::testing {

// A desktop picture whose every pixel says where it is: red and green the
// x coordinate (low and high byte), blue the y coordinate's low byte.
inline CapturedImage position_picture(std::uint32_t w, std::uint32_t h) {
  CapturedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x & 0xff);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y & 0xff);
      p[3] = 255;
    }
  return img;
}

// The flows' own lines, read off standard error ("[screen-capture] ...",
// "[ocr-cloud] ...") and standard output ("DEBUG: ...") while it lives.
class FlowLines {
 public:
  FlowLines() {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
  }
  ~FlowLines() { take(false); }
  FlowLines(const FlowLines&) = delete;
  FlowLines& operator=(const FlowLines&) = delete;
  std::vector<std::string> errors() {
    take(true);
    return errors_;
  }
  std::vector<std::string> debug() {
    take(true);
    return debug_;
  }

 private:
  void take(bool again) {
    std::fflush(stdout);
    keep(::testing::internal::GetCapturedStderr(), {"[screen-capture] ", "[ocr-cloud] "}, errors_);
    keep(::testing::internal::GetCapturedStdout(), {"DEBUG: "}, debug_);
    if (!again) return;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
  }
  static void keep(const std::string& text, std::initializer_list<std::string_view> prefixes,
                   std::vector<std::string>& out) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      for (auto p : prefixes)
        if (line.starts_with(p)) {
          out.push_back(line);
          break;
        }
  }
  std::vector<std::string> errors_, debug_;
};

struct FlowApp {
  // First, so that it takes every line and lets go of the streams last.
  FlowLines lines;
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeWindowHost& windows = desktop.windows;
  platform::fake::FakeScreenService& screen = desktop.screen;
  platform::fake::FakeCredentialStore& credentials = desktop.credentials;
  platform::fake::FakeScheduler& scheduler = desktop.clock;
  ScratchDir scratch{"flow"};
  const std::filesystem::path data_dir = scratch.path();
  std::unique_ptr<App> app;

  std::mutex mutex;
  std::vector<CapturedImage> recognised;
  // What recognition gives; an error text fails it.
  Result<std::vector<OcrSegment>> recognition = std::vector<OcrSegment>{};
  int warmups = 0;

  FlowApp() {
    app = std::make_unique<App>(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{data_dir, std::nullopt});
    give_window_upcalls(*app, {.warm_up_recognition = [this](App&) { ++warmups; }});
    windows.add_window("main");
  }
  ~FlowApp() { app.reset(); }

  // The scripted recognition, which keeps what it was given.
  CaptureRecognizer recognizer() {
    return [this](App&, std::shared_ptr<const CapturedImage> img) {
      std::lock_guard lock(mutex);
      recognised.push_back(*img);
      return recognition;
    };
  }

  // A full-screen overlay at origin with its scale.
  std::shared_ptr<platform::fake::FakeWindow> overlay(const std::string& label, platform::PhysicalPosition origin,
                                                      platform::PhysicalSize size, double scale) {
    auto w = windows.add_window(label, true);
    w->set_position(origin);
    w->set_size(size);
    w->set_scale(scale);
    w->clear_calls();
    return w;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : windows.events()) out.push_back(e.name);
    return out;
  }
  // The payload of the first event of that name.
  Json payload(const std::string& name) {
    for (const auto& e : windows.events())
      if (e.name == name) return *parse_json(e.payload_json);
    return nullptr;
  }
};

// What was done to a window that shows: shown, hidden, focused, destroyed.
inline std::vector<std::string> window_steps(platform::fake::FakeWindow& w) {
  std::vector<std::string> out;
  for (const auto& c : w.calls())
    if (c == "show" || c == "hide" || c == "set_focus" || c == "destroy") out.push_back(c);
  return out;
}

// The screen's capture calls ("capture WxH@X,Y"), in order.
inline std::vector<std::string> capture_calls(FlowApp& f) {
  std::vector<std::string> out;
  for (const auto& c : f.screen.calls())
    if (c.starts_with("capture ")) out.push_back(c);
  return out;
}

// The first of them, or "".
inline std::string capture_call(FlowApp& f) {
  const auto all = capture_calls(f);
  return all.empty() ? "" : all.front();
}

// Two displays side by side, with or without a compositor, captures cut
// from an overlay's picture or asked of the desktop; the overlay `label`
// (at scale) over the right one, its picture taken of `then` before the
// screen changed. False when its picture was not taken.
inline bool overlay_over_a_changed_screen(FlowApp& f, const std::string& label, double scale, bool compositor,
                                          bool cuts, const CapturedImage& then) {
  const std::vector<platform::ScreenDisplay> side_by_side = {{"left", 0, 0, 1920, 1080},
                                                             {"right", 1920, 0, 1920, 1080}};
  f.screen.set_displays(side_by_side);
  f.screen.set_compositor(compositor);
  f.screen.set_cuts_from_overlay_picture(cuts);
  f.screen.set_desktop(then);
  if (!prepare_overlay_backdrop(*f.app, label, side_by_side[1])) return false;
  f.screen.set_desktop(CapturedImage{3840, 1080, std::vector<std::uint8_t>(3840u * 1080 * 4, 7)});
  f.overlay(label, {1920, 0}, {1920, 1080}, scale);
  return true;
}

// Two displays side by side under one overlay `label` over both (which one
// the user works on could not be known), its picture taken of `then` before
// the screen changed. False when its place or picture could not be had.
inline bool overlay_over_every_display(FlowApp& f, const std::string& label, const CapturedImage& then) {
  const std::vector<platform::ScreenDisplay> side_by_side = {{"left", 0, 0, 1920, 1080},
                                                             {"right", 1920, 0, 1920, 1080}};
  f.screen.set_displays(side_by_side);
  f.screen.set_cuts_from_overlay_picture(true);
  f.screen.set_desktop(then);
  const auto box = platform::overlay_place(side_by_side, std::nullopt);
  if (!box || !prepare_overlay_backdrop(*f.app, label, *box)) return false;
  f.screen.set_desktop(CapturedImage{3840, 1080, std::vector<std::uint8_t>(3840u * 1080 * 4, 7)});
  return true;
}

inline OcrSegment segment(std::string text, OcrBox box, float confidence = 0.9f) {
  OcrSegment s;
  s.text = std::move(text);
  s.bbox = box;
  s.lineHeight = box.h;
  s.confidence = confidence;
  return s;
}

}  // namespace qarn::testing
