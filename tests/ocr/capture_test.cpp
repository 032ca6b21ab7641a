// The pieces both capture flows share: clipping to a display, the
// rectangle of a capture mode, the CSS-to-physical steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "ocr/capture.hpp"
#include "platform/fake/fake_capture.hpp"

namespace qarn {
namespace {

using platform::ScreenDisplay;
using platform::ScreenRect;

TEST(CaptureClip, MovesInCutsAndRefusesWhatIsLeftEmpty) {
  const ScreenDisplay second{"right", 1920, 0, 1920, 1080};
  const std::optional<ScreenRect> invalid;
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    std::optional<ScreenRect> want;
  } cases[] = {
      {100, 50, 300, 200, ScreenRect{2020, 50, 300, 200}},
      {1800, 50, 300, 200, ScreenRect{3720, 50, 120, 200}},  // cut at the right edge
      {1920, 50, 300, 200, invalid},
      {-50, 50, 300, 200, ScreenRect{1920, 50, 300, 200}},  // moved in, size kept
      {0, 0, 0, 10, invalid},
      {0, 0, 10, 0, invalid},
      {0, 0, UINT32_MAX, UINT32_MAX, ScreenRect{1920, 0, 1920, 1080}},  // larger than the display
      {INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX, invalid},          // sums past 32 bits
      {INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX, ScreenRect{1920, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    auto r = platform::clip_to_display(second, c.x, c.y, c.w, c.h);
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Area size is invalid");
    }
  }
}

TEST(CaptureRectForMode, AreasAreClippedAndFallBackToTheDisplay) {
  const ScreenDisplay d{"d", 0, 0, 1920, 1080};
  const ScreenRect whole{0, 0, 1920, 1080};
  using Frame = Result<std::optional<ScreenRect>>;
  const std::string unavailable_aw =
      "[screen-capture] 'active-window' rect unavailable \u2014 falling back to full screen";
  struct Case {
    const char* name;
    std::string mode;
    Result<ScreenRect> work;
    Frame frame;
    ScreenRect want;
    std::vector<std::string> lines;
  } cases[] = {
      {"frame partly left of the display",
       "active-window",
       fail("x"),
       Frame(ScreenRect{-100, 50, 600, 400}),
       {0, 50, 500, 400},
       {}},
      {"frame on another display",
       "active-window",
       fail("x"),
       Frame(ScreenRect{2000, 50, 600, 400}),
       whole,
       {"[screen-capture] 'active-window' rect empty after clamp \u2014 falling back to full screen"}},
      {"no window in front", "active-window", fail("x"), Frame(std::nullopt), whole, {unavailable_aw}},
      {"frame of zero width", "active-window", fail("x"), Frame(ScreenRect{10, 10, 0, 40}), whole, {unavailable_aw}},
      {"frame unreadable",
       "active-window",
       fail("x"),
       Frame(fail("BadWindow")),
       whole,
       {"[screen-capture] _NET_FRAME_EXTENTS failed: BadWindow", unavailable_aw}},
      {"frame far off screen",
       "active-window",
       fail("x"),
       Frame(ScreenRect{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}),
       whole,
       {"[screen-capture] 'active-window' rect empty after clamp \u2014 falling back to full screen"}},
      {"work area above a panel",
       "work-area",
       ScreenRect{0, 0, 1920, 1040},
       Frame(std::nullopt),
       {0, 0, 1920, 1040},
       {}},
      {"no work area",
       "work-area",
       fail("the window manager publishes no work area"),
       Frame(std::nullopt),
       whole,
       {"[screen-capture] _NET_WORKAREA failed: the window manager publishes no work area",
        "[screen-capture] 'work-area' rect unavailable \u2014 falling back to full screen"}},
      {"modes compare exactly", "Work-Area", ScreenRect{0, 0, 10, 10}, Frame(std::nullopt), whole, {}},
      {"empty mode", "", ScreenRect{0, 0, 10, 10}, Frame(std::nullopt), whole, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeScreenService screen;
    screen.set_work_area(c.work);
    screen.set_active_window(c.frame);
    std::vector<std::string> lines;
    EXPECT_EQ(capture_rect_for_mode(screen, c.mode, d, [&](const std::string& l) { lines.push_back(l); }), c.want);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(CapturePhysical, TruncatesTowardZeroAndSaturates) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct I {
    std::int32_t css;
    double scale;
    std::int32_t want;
  } signed_cases[] = {
      {100, 1.5, 150},
      {-3, 1.25, -3},
      {-5, 1.5, -7},
      {101, 1.25, 126},
      {10, 2.0, 20},
      {INT32_MAX, 2.0, INT32_MAX},
      {INT32_MIN, 2.0, INT32_MIN},
      {5, nan, 0},
      {5, inf, INT32_MAX},
      {-5, inf, INT32_MIN},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(physical_i32(c.css, c.scale), c.want) << c.css << " x " << c.scale;
  struct U {
    std::uint32_t css;
    double scale;
    std::uint32_t want;
  } unsigned_cases[] = {
      {301, 1.5, 451}, {99, 1.5, 148}, {0, 1.25, 0}, {UINT32_MAX, 1.5, UINT32_MAX}, {7, -1.0, 0}, {7, nan, 0},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(physical_u32(c.css, c.scale), c.want) << c.css << " x " << c.scale;
}

}  // namespace
}  // namespace qarn
