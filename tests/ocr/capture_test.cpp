// The pieces both capture flows share: clipping to a display, the
// rectangle of a capture mode, the CSS-to-physical steps.
#include <gtest/gtest.h>

#include <array>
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

// Input x and y count from the display's own corner, the wanted rectangle from the desktop's: 100
// on a display that starts at 1920 gives 2020. The right edge cuts, so x 1800 with width 300 keeps
// 1920 - 1800 = 120. A negative start is moved to the edge before the size is cut, which is why
// -50 still yields the full 300.
TEST(CaptureClip, MovesInCutsAndRefusesWhatIsLeftEmpty) {
  // The origin is not zero, so a result left in the display's own coordinates fails the
  // comparison.
  const ScreenDisplay second{"right", 1920, 0, 1920, 1080};
  const std::optional<ScreenRect> invalid;
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    // Empty means that the call must fail with the error text checked below.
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
    // The ASSERT forms leave the test before a result without a value, or without an error, is
    // read.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Area size is invalid");
    }
  }
}

// A window's frame is clipped on the left too, unlike a dragged area: x -100 with width 600
// becomes x 0 with width 500, not a moved rectangle of 600. Whatever leaves no usable rectangle
// yields the whole display plus a log line that tells "unavailable" from "empty after clamp".
TEST(CaptureRectForMode, AreasAreClippedAndFallBackToTheDisplay) {
  const ScreenDisplay d{"d", 0, 0, 1920, 1080};
  const ScreenRect whole{0, 0, 1920, 1080};
  using Frame = Result<std::optional<ScreenRect>>;
  // Expected when no window is in front, when the frame has zero width, and, after the line with
  // the cause, when the frame cannot be read.
  const std::string unavailable_aw =
      "[screen-capture] 'active-window' rect unavailable \u2014 falling back to full screen";
  struct Case {
    const char* name;
    std::string mode;
    // The active-window cases put a failure here, so their results cannot come from a work area.
    Result<ScreenRect> work;
    // Holds one of three states: a rectangle, no window (nullopt), or a failed read. Only the
    // failed read adds a line with its cause.
    Frame frame;
    ScreenRect want;
    // Compared whole and in order. An empty list demands silence, which is how an unknown or empty
    // mode differs from a fallback that failed.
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
    // A new service for each case, so no work area or frame carries over from the case before.
    platform::fake::FakeScreenService screen;
    screen.set_work_area(c.work);
    screen.set_active_window(c.frame);
    std::vector<std::string> lines;
    EXPECT_EQ(capture_rect_for_mode(screen, c.mode, d, [&](const std::string& l) { lines.push_back(l); }), c.want);
    EXPECT_EQ(lines, c.lines);
  }
}

// Halves and negatives show the rounding: -5 x 1.5 = -7.5 gives -7, where rounding down would give
// -8. Converting a double that is out of range or NaN to an integer is undefined in C++, so those
// inputs need defined answers: the nearest limit, and 0 for NaN.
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
  // The unsigned step has its lower limit at zero, so 7 x -1.0 gives 0 and does not wrap to a huge
  // size.
  struct U {
    std::uint32_t css;
    double scale;
    std::uint32_t want;
  } unsigned_cases[] = {
      {301, 1.5, 451}, {99, 1.5, 148}, {0, 1.25, 0}, {UINT32_MAX, 1.5, UINT32_MAX}, {7, -1.0, 0}, {7, nan, 0},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(physical_u32(c.css, c.scale), c.want) << c.css << " x " << c.scale;
}

// A picture of w x h in one colour, with rectangles painted in another.
struct Paint {
  // The right and bottom ends are exclusive: {20, 12, 2, 10} covers columns 20 to 21 and rows 12
  // to 21. A mark must lie within the picture, since painting does not check bounds.
  std::int32_t x, y, w, h;
};
CapturedImage painted(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> bg, std::array<std::uint8_t, 3> ink,
                      const std::vector<Paint>& marks) {
  // Filling with 255 makes each pixel opaque; set() writes only the three colour bytes. Starting
  // from size_t keeps the product out of 32-bit arithmetic.
  CapturedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
  auto set = [&](std::int32_t x, std::int32_t y, const std::array<std::uint8_t, 3>& c) {
    std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4;
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), bg);
  // Marks go on after the backdrop and may overlap, which is how a letter's body and its tail
  // become one connected shape.
  for (const auto& m : marks)
    for (std::int32_t y = m.y; y < m.y + m.h; ++y)
      for (std::int32_t x = m.x; x < m.x + m.w; ++x) set(x, y, ink);
  return img;
}

// The rectangle (10, 10, 40 x 10) of a 60 x 30 picture, room 4: a side
// moves out only over ink that it cuts and that ends within the room.
TEST(CaptureCutInk, ASideMovesOutOverLettersItCutsAndNothingElse) {
  const std::array<std::uint8_t, 3> white{255, 255, 255}, black{0, 0, 0}, dark{0x20, 0x21, 0x24}, light{0xe8, 0xea, 0xed},
      grey{0x80, 0x80, 0x80};
  // Covers columns 10 to 49 and rows 10 to 19. A tail over rows 12 to 21 is cut and ends within
  // four rows of the edge, so the height grows from 10 to 12; one that runs to row 29 leaves the
  // side where it was.
  const ScreenRect rect{10, 10, 40, 10};
  struct Case {
    const char* name;
    std::array<std::uint8_t, 3> bg, ink;
    std::vector<Paint> marks;
    ScreenRect want;
    // Replaced only in the last but one case, where the rectangle already ends at the picture's
    // bottom row and has nowhere to grow.
    ScreenRect at = {10, 10, 40, 10};
  } cases[] = {
      {"a tail cut at the bottom", white, black, {{14, 12, 20, 6}, {20, 12, 2, 10}}, {10, 10, 40, 12}},
      {"cut at the top and the left", white, black, {{8, 8, 3, 5}, {20, 12, 10, 6}}, {8, 8, 42, 12}},
      {"light letters on dark cut at the right", dark, light, {{30, 12, 22, 6}}, {10, 10, 42, 10}},
      {"letters that end at the edges", white, black, {{14, 10, 2, 10}, {30, 10, 2, 10}}, rect},
      {"letters inside", white, black, {{14, 12, 20, 6}}, rect},
      {"ink running on past the room", white, black, {{14, 12, 20, 6}, {20, 12, 2, 18}}, rect},
      {"a frame and another window beside", white, grey, {{0, 0, 11, 30}, {14, 12, 20, 6}}, rect},
      {"a tail cut beside a frame down the rectangle", white, black, {{10, 0, 1, 30}, {14, 12, 20, 6}, {20, 12, 2, 10}},
       {10, 10, 40, 12}},
      {"a letter cut at the right under a rule", white, black, {{0, 10, 60, 1}, {30, 12, 22, 6}}, {10, 10, 42, 10}},
      {"a rule along the bottom edge", white, black, {{0, 19, 60, 1}, {14, 12, 20, 6}}, rect},
      {"letters cut at the picture's edge", white, black, {{14, 22, 20, 8}}, {10, 20, 40, 10}, {10, 20, 40, 10}},
      {"nothing but the backdrop", white, black, {}, rect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedImage img = painted(60, 30, c.bg, c.ink, c.marks);
    EXPECT_EQ(grow_over_cut_ink(img, c.at, 4), c.want);
  }
}

// A snipe's picture is asked once, with the room around the rectangle
// inside the display, and comes back cut to the grown rectangle, at the
// picture's own scale too.
TEST(CaptureCutInk, ASnipeIsTakenWithRoomAndCutToTheLetters) {
  // The origin at 1920 shows that capture is asked in the display's own coordinates: the request
  // below starts at 0.
  const ScreenDisplay d{"right", 1920, 0, 200, 100};
  for (const std::uint32_t scale : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "picture at scale " << scale);
    // The display's picture: a line whose tail the drag's bottom edge cuts.
    const std::int32_t k = static_cast<std::int32_t>(scale);
    // In display units the line fills rows 4 to 9 and its tail rows 4 to 12. The drag covers rows
    // 2 to 10, so it cuts the tail's last two rows.
    const CapturedImage display =
        painted(200 * scale, 100 * scale, {255, 255, 255}, {0, 0, 0}, {{4 * k, 4 * k, 30 * k, 6 * k}, {10 * k, 4 * k, 2 * k, 9 * k}});
    std::vector<ScreenRect> asked;
    // Requests come in display units and pictures go back in pixels: at scale 2 a request of 46 x
    // 15 returns 92 x 30.
    auto capture = [&](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) -> Result<CapturedImage> {
      asked.push_back({x, y, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)});
      return crop(display, static_cast<std::uint32_t>(x) * scale, static_cast<std::uint32_t>(y) * scale, w * scale,
                  h * scale);
    };
    // From (2, 2), 40 x 9: the room is cut at the display's left and top.
    auto got = capture_with_cut_ink(d, 2, 2, 40, 9, capture);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(asked.size(), 1u);
    // Four units of room on each side, clipped: left and top stop at 0, right is 2 + 40 + 4 = 46
    // and bottom 2 + 9 + 4 = 15.
    EXPECT_EQ(asked[0], (ScreenRect{0, 0, 46, 15}));
    // The height grows from 9 to 11 to take in the tail; the other three sides cut no ink and
    // stay, so the spare room is trimmed off again.
    const CapturedImage want = crop(display, 2 * scale, 2 * scale, 40 * scale, 11 * scale);
    EXPECT_EQ(got->width, want.width);
    EXPECT_EQ(got->height, want.height);
    EXPECT_TRUE(got->rgba == want.rgba);
    // Off the display, as clip_to_display says.
    asked.clear();
    // x 300 lies beyond the display's width of 200.
    auto off = capture_with_cut_ink(d, 300, 0, 40, 9, capture);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().text, "Area size is invalid");
    // The area is refused before any picture is taken.
    EXPECT_TRUE(asked.empty());
  }
}

}  // namespace
}  // namespace qarn
