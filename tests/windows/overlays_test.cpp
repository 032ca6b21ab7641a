// The overlays' backdrop without a compositor and the closing of an overlay
// whose page never came up, on the fake desktop and a hand-driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "support/window_test_support.hpp"
#include "windows/overlays.hpp"

namespace qarn {
namespace {

using testing::ShellFixture;

// Makes an opaque picture of one shade. The fill writes v into the alpha bytes too, so the loop
// then sets each fourth byte, starting at index 3, to 255. The width is widened before the
// multiplication so that the byte count is not computed in 32 bits.
platform::CapturedImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  platform::CapturedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, v)};
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return img;
}

bool is_jpeg(const std::vector<std::uint8_t>& b) {
  // A JPEG stream starts with these three bytes; the size is tested first so that the indexing
  // stays in range.
  return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// The prefix must stand at the very start of the path and be followed by a known overlay's label.
// A query is dropped, and "main" is refused like an unknown name.
TEST(OverlayBackdrop, RequestPathsNameAnOverlay) {
  struct Case {
    const char* path;
    std::optional<std::string> label;
  } cases[] = {
      {"/__overlay-backdrop/sniper", "sniper"},
      {"/__overlay-backdrop/screen-translate?n=3", "screen-translate"},
      {"/__overlay-backdrop/main", std::nullopt},
      {"/__overlay-backdrop/../index.html", std::nullopt},
      {"/__overlay-backdrop/", std::nullopt},
      {"/index.html", std::nullopt},
      {"/assets/__overlay-backdrop/sniper", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backdrop_label(c.path), c.label) << c.path;
}

TEST(OverlayBackdrop, WithoutACompositorTheSnipeOverlayGetsTheScreenTakenBeforeItExists) {
  ShellFixture f;
  f.screen().set_desktop(grey(1920, 1080, 200));
  f.screen().set_compositor(false);
  ASSERT_TRUE(commands::open_sniper(f.app()));
  // Taken before the window was created: the overlay is not in it.
  auto calls = f.screen().calls();
  ASSERT_FALSE(calls.empty());
  // Being the last call on the screen, this is the capture made for the opening, and it covers the
  // whole display from its origin.
  EXPECT_EQ(calls.back(), "capture 1920x1080@0,0");
  ASSERT_TRUE(f.host().get_window("sniper"));

  // The answer has two layers: the outer optional tells whether the path is a backdrop request at
  // all, the inner result whether there is a picture to serve. The query does not affect the
  // lookup.
  auto served = serve_overlay_backdrop(f.app(), "/__overlay-backdrop/sniper?n=17");
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(*served) << served->error().text;
  EXPECT_EQ((*served)->content_type, "image/jpeg");
  EXPECT_TRUE(is_jpeg((*served)->body));
  EXPECT_FALSE(serve_overlay_backdrop(f.app(), "/assets/index.js").has_value()) << "other paths go to the page server";
  auto other = serve_overlay_backdrop(f.app(), "/__overlay-backdrop/screen-translate");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other) << "no picture was taken for the other overlay";
}

TEST(OverlayBackdrop, AClosedOverlayLetsGoOfItsPicture) {
  for (const char* label : {"sniper", "screen-translate"}) {
    SCOPED_TRACE(label);
    ShellFixture f;
    f.screen().set_desktop(grey(1920, 1080, 200));
    f.screen().set_compositor(false);
    ASSERT_TRUE(std::string(label) == "sniper" ? commands::open_sniper(f.app())
                                               : commands::open_screen_capture_choice(f.app()));
    const std::string path = std::string("/__overlay-backdrop/") + label;
    // The picture must be there first, or its absence after the closing would prove nothing.
    ASSERT_TRUE(serve_overlay_backdrop(f.app(), path).value());
    ASSERT_TRUE(f.host().get_window(label)->destroy());
    auto served = serve_overlay_backdrop(f.app(), path);
    // The path is still recognised as a backdrop request after the closing; what fails is the
    // inner result.
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(*served) << "the picture stays after the overlay closed";
  }
}

// With a compositor too the overlays show a picture, taken with ours out of
// the way: the screen under them must not go on changing while the user
// frames what it showed.
TEST(OverlayBackdrop, WithACompositorTooEachOverlayShowsThePictureTakenWithOursAway) {
  for (const char* label : {"sniper", "screen-translate"}) {
    SCOPED_TRACE(label);
    // The compositor is not set here, so the test rests on the fixture having one by default.
    ShellFixture f;
    f.screen().set_desktop(grey(1920, 1080, 30));
    const bool sniper = std::string(label) == "sniper";
    ASSERT_TRUE(sniper ? commands::open_sniper(f.app()) : commands::open_screen_capture_choice(f.app()));
    auto overlay = f.host().fake_window(label);
    ASSERT_TRUE(overlay->is_visible().value());
    EXPECT_EQ(f.screen().calls().back(), "capture 1920x1080@0,0");
    auto served = serve_overlay_backdrop(f.app(), std::string("/__overlay-backdrop/") + label);
    ASSERT_TRUE(served.has_value());
    ASSERT_TRUE(*served) << served->error().text;
    EXPECT_TRUE(is_jpeg((*served)->body));
    // Opened again while up: it goes before the new picture.
    overlay->clear_calls();
    ASSERT_TRUE(sniper ? commands::open_sniper(f.app()) : commands::open_screen_capture_choice(f.app()));
    auto calls = overlay->calls();
    // Drops queries such as is_visible and scale_factor, along with calls whose names end in
    // position or size, so that the first remaining call can be compared with "hide".
    std::erase_if(calls, [](const std::string& c) {
      return c.starts_with("is_") || c == "scale_factor" || c.ends_with("position") || c.ends_with("size");
    });
    // Hiding must be followed by at least one more call, and the assertion also keeps front() off
    // an empty list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "hide") << "the picture was taken with the overlay up";
    auto frame = take_overlay_frame(f.app(), label);
    ASSERT_TRUE(frame) << "no picture kept for the snipe or zone";
    EXPECT_EQ(frame->pixels->width, 1920u);
  }
}

TEST(OverlayBackdrop, AnOverlayStillUpStepsAsideForThePicture) {
  ShellFixture f;
  f.screen().set_desktop(grey(1920, 1080, 90));
  f.screen().set_compositor(false);
  ASSERT_TRUE(commands::open_screen_capture_choice(f.app()));
  auto overlay = f.host().fake_window("screen-translate");
  // The second opening has something to hide only if the overlay is up now.
  ASSERT_TRUE(overlay->is_visible().value());
  // Forgets the calls of the first opening, so that the list below starts with the second.
  overlay->clear_calls();
  ASSERT_TRUE(commands::open_screen_capture_choice(f.app()));
  auto calls = overlay->calls();
  std::erase_if(calls, [](const std::string& c) {
    return c.starts_with("is_") || c == "scale_factor" || c.ends_with("position") || c.ends_with("size");
  });
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "hide") << "the picture was taken with the overlay up";
  // Stepping aside is temporary: after the capture the overlay is shown again.
  EXPECT_TRUE(overlay->is_visible().value());
}

TEST(OverlayBackdrop, AFailedCaptureLeavesNoPictureAndStillOpensTheOverlay) {
  ShellFixture f;
  f.screen().set_desktop(grey(1920, 1080, 90));
  f.screen().set_compositor(false);
  // Arms a failure for the coming capture, with the text it is to report.
  f.screen().fail_next("capture", "BadMatch");
  ASSERT_TRUE(commands::open_sniper(f.app()));
  EXPECT_TRUE(f.host().fake_window("sniper")->is_visible().value());
  // The outer value() requires the path to be recognised, so the false comes from the missing
  // picture and not from an unknown path.
  EXPECT_FALSE(serve_overlay_backdrop(f.app(), "/__overlay-backdrop/sniper").value());
}

TEST(OverlayBackdrop, WhereSnipesAreCutFromThePictureAFailedOneSaysWhyInMainInsteadOfABlankOverlay) {
  ShellFixture f;
  f.screen().set_desktop(grey(1920, 1080, 90));
  f.screen().set_compositor(false);
  // This setting turns a failed capture from something the opening survives into an error handed
  // to the caller.
  f.screen().set_cuts_from_overlay_picture(true);
  f.screen().fail_next("capture", "The desktop refused to take a picture of the screen");
  auto opened = commands::open_sniper(f.app());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "The desktop refused to take a picture of the screen");
  EXPECT_FALSE(f.host().get_window("sniper")) << "no overlay that shows nothing";
  EXPECT_TRUE(f.main()->is_visible().value());
  // The list is compared as a whole, so exactly one ocr-result event must have been sent. It
  // carries the same reason as the returned error, with failed set to true.
  std::vector<Json> results;
  for (const auto& e : f.host().events())
    if (e.name == "ocr-result") results.push_back(Json::parse(e.payload_json));
  EXPECT_EQ(results, std::vector<Json>{Json::parse(R"({"full_text":"OCR Error: The desktop refused to take a picture )"
                                                   R"(of the screen","segments":[],"scale_factor":1.0,"failed":true})")});

  // The picture is kept for the snipe while the overlay is up, and let go
  // with it.
  ASSERT_TRUE(commands::open_sniper(f.app()));
  // The armed failure was used up by the first attempt, so this opening has its picture.
  auto frame = take_overlay_frame(f.app(), "sniper");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels->width, 1920u);
  // Taking hands the picture over, so a second take from the same opening finds nothing.
  EXPECT_FALSE(take_overlay_frame(f.app(), "sniper")) << "taken once";
  // Opens again to get a fresh picture that nobody takes, which leaves the closing of the window
  // as the reason it is gone.
  ASSERT_TRUE(commands::open_sniper(f.app()));
  ASSERT_TRUE(f.host().get_window("sniper")->destroy());
  EXPECT_FALSE(take_overlay_frame(f.app(), "sniper")) << "gone with its window";
}

TEST(OverlayBackdrop, OnX11ThePictureIsKeptForTheSnipeAndAFailedOneStillOpensTheOverlay) {
  ShellFixture f;
  f.screen().set_desktop(grey(1920, 1080, 90));
  f.screen().set_compositor(false);
  ASSERT_TRUE(commands::open_sniper(f.app()));
  // This take empties the store, so the check at the end sees what the failed second capture left
  // and not the first picture.
  EXPECT_TRUE(take_overlay_frame(f.app(), "sniper"));
  f.screen().fail_next("capture", "BadMatch");
  ASSERT_TRUE(commands::open_sniper(f.app())) << "a failed picture still opens the overlay there";
  EXPECT_FALSE(take_overlay_frame(f.app(), "sniper"));
}

TEST(OverlayPlace, EachOverlayOpensOnTheDisplayThatHoldsThePointer) {
  using platform::ScreenDisplay;
  using platform::ScreenPoint;
  // The second display right of the first, left of it (its origin negative,
  // as RandR never gives but the arithmetic must take), and above it. The
  // displays are small: only where the overlay goes and what it captures
  // count here, and full-size pictures would only make the test slow.
  const std::vector<ScreenDisplay> right = {{"primary", 0, 0, 192, 108}, {"second", 192, 0, 192, 108}};
  // The second display covers x from -192 to -1 and y from 0 to 107, so the pointer at -5,107 lies
  // on its last row.
  const std::vector<ScreenDisplay> left = {{"primary", 0, 0, 192, 108}, {"second", -192, 0, 192, 108}};
  // The second display covers y from -120 to -1, so the pointer at 80,-1 is on its bottom row, one
  // step from the first display.
  const std::vector<ScreenDisplay> above = {{"primary", 0, 0, 192, 108}, {"second", 0, -120, 160, 120}};
  struct Case {
    const char* name;
    std::vector<ScreenDisplay> displays;
    // A result and not a plain point, because the position may be unknown; that case falls back to
    // the first display, as does a point on no display.
    Result<ScreenPoint> pointer;
    std::size_t expected;
  } cases[] = {
      {"pointer on the second, right", right, ScreenPoint{250, 30}, 1},
      {"pointer on the first", right, ScreenPoint{10, 10}, 0},
      {"pointer on the second, left of the first", left, ScreenPoint{-5, 107}, 1},
      {"pointer on the second, above the first", above, ScreenPoint{80, -1}, 1},
      {"pointer on no display", right, ScreenPoint{9000, 9000}, 0},
      {"pointer unknown", right, fail("the pointer is on another screen"), 0},
  };
  for (const auto& c : cases) {
    for (bool compositor : {true, false}) {
      for (const char* label : {"sniper", "screen-translate"}) {
        SCOPED_TRACE(fmt::format("{}, {}, compositor {}", c.name, label, compositor));
        ShellFixture f;
        f.screen().set_displays(c.displays);
        std::int32_t ox = 0, oy = 0;
        // Finds the top left corner of all displays, which the fake desktop takes as its origin.
        // For the left layout this is -192,0 and for the one above 0,-120; with no negative origin
        // it stays 0,0.
        for (const auto& d : c.displays) ox = std::min(ox, d.x), oy = std::min(oy, d.y);
        // Large enough for the three layouts: 192 + 192 wide and 108 + 120 high.
        f.screen().set_desktop(grey(384, 228, 120), ox, oy);
        f.screen().set_pointer(c.pointer);
        f.screen().set_compositor(compositor);
        ASSERT_TRUE(std::string_view(label) == "sniper" ? commands::open_sniper(f.app())
                                                        : commands::open_screen_capture_choice(f.app()));
        const ScreenDisplay& d = c.displays[c.expected];
        auto w = f.host().fake_window(label);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->outer_position().value(), (platform::PhysicalPosition{d.x, d.y}));
        EXPECT_EQ(w->inner_size().value(), (platform::PhysicalSize{d.width, d.height}));
        EXPECT_TRUE(w->is_visible().value());
        // Its picture is of that display.
        std::vector<std::string> captures;
        for (const auto& call : f.screen().calls())
          if (call.starts_with("capture")) captures.push_back(call);
        // Compared as a whole list, so one opening makes one capture. On the left layout with the
        // pointer on the second display it is "capture 192x108@-192,0".
        EXPECT_EQ(captures, std::vector<std::string>{fmt::format("capture {}x{}@{},{}", d.width, d.height, d.x, d.y)});
      }
    }
  }
}

TEST(OverlayWatch, AnOverlayWhosePageHasNotComeUpIsClosed) {
  // What the page answers from the first probe on, and then once it has
  // loaded (after `loads_ms` of the watch); a page still loading answers
  // that its view is not up yet, a hung one answers nothing.
  constexpr int kNever = INT_MAX;
  struct Case {
    const char* name;
    // Three states: true for a view that is up, false for a page that answers but is still
    // loading, and none for a page that does not answer.
    std::optional<bool> answer;
    int loads_ms;
    int closed_at_ms;  // after the opening; kNever: stays
  } cases[] = {
      {"the view is up", true, kNever, kNever},
      {"no answer at all", std::nullopt, kNever, kOverlayAnswerMs + kOverlayProbeWaitMs},
      {"still loading, then up (a busy machine)", false, kOverlayAnswerMs + 6 * kOverlayReprobeMs, kNever},
      {"never up", false, kNever, kOverlayLoadingMostMs},
  };
  for (const auto& c : cases) {
    for (const char* label : {"sniper", "screen-translate"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, label));
      ShellFixture f;
      f.host().set_view_answer(label, c.answer);
      ASSERT_TRUE(std::string(label) == "sniper" ? commands::open_sniper(f.app())
                                                 : commands::open_screen_capture_choice(f.app()));
      // Stops one millisecond short of the first probe, so the next step pins the moment it is
      // sent.
      f.clock.advance(kOverlayAnswerMs - 1);
      EXPECT_EQ(f.host().probes(label), 0);
      f.clock.advance(1);
      EXPECT_EQ(f.host().probes(label), 1);
      // Counts the milliseconds since the opening and starts where the two advances above left the
      // clock.
      int at = kOverlayAnswerMs, closed_at = kNever;
      // Runs ten probe intervals past the longest loading time, so an overlay meant to stay has
      // outlived the limit; it ends early once the window is gone.
      for (; at < kOverlayLoadingMostMs + 10 * kOverlayReprobeMs && closed_at == kNever; at += 100) {
        // The answer changes before the clock moves, so a probe within this step already sees the
        // loaded page. With kNever the condition is never met.
        if (at >= c.loads_ms) f.host().set_view_answer(label, true);
        f.clock.advance(100);
        // The closing happened somewhere within the step, so the time noted is its end, up to 100
        // ms late.
        if (f.host().get_window(label) == nullptr) closed_at = at + 100;
      }
      if (c.closed_at_ms == kNever) {
        EXPECT_EQ(closed_at, kNever) << "closed after " << closed_at << " ms";
      } else {
        EXPECT_GE(closed_at, c.closed_at_ms);
        // The slack of one probe interval and one wait for an answer covers a limit that runs out
        // between probes as well as the 100 ms steps of the loop.
        EXPECT_LE(closed_at, c.closed_at_ms + kOverlayReprobeMs + kOverlayProbeWaitMs);
      }
      // Closing it brings the shortcuts back, as any closed overlay does.
      EXPECT_EQ(f.clock.restores(), c.closed_at_ms == kNever ? 0 : 1);
      // The page is asked no more once it is up.
      if (c.answer == true) {
        EXPECT_EQ(f.host().probes(label), 1);
      }
    }
  }
}

TEST(OverlayWatch, AnOverlayClosedOrOpenedAgainMeanwhileIsLeftAlone) {
  ShellFixture f;
  f.host().set_view_answer("sniper", false);
  ASSERT_TRUE(commands::open_sniper(f.app()));
  // Closed before the clock has moved, so the watch of the first window is still waiting for its
  // first probe.
  ASSERT_TRUE(f.host().get_window("sniper")->destroy());
  f.host().set_view_answer("sniper", true);
  ASSERT_TRUE(commands::open_sniper(f.app()));
  auto second = f.host().get_window("sniper");
  // Long enough for the first probe and the wait for its answer, so a leftover watch from the
  // first window would have acted by now.
  f.clock.advance(kOverlayAnswerMs + kOverlayProbeWaitMs);
  // The same window object must still be there, not merely one with the same label.
  EXPECT_EQ(f.host().get_window("sniper"), second);
  // Both openings share the label, so a probe from the first watch would bring the count to two.
  EXPECT_EQ(f.host().probes("sniper"), 1) << "only the open window's page is asked";
}

}  // namespace
}  // namespace qarn
