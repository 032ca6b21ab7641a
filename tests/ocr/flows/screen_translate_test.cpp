// The screen-translate flows on the fake platform: which rectangle of which
// display is captured, what the overlay receives and in which order, and
// the overlay coming back with the error when a step fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ocr/flows/flow_fixture.hpp"
#include "store/settings_store.hpp"
#include "windows/overlays.hpp"

namespace qarn {
namespace {

using platform::ScreenDisplay;
using platform::ScreenRect;
using testing::capture_call;
using testing::FlowApp;
using testing::segment;
using testing::window_steps;

// Leaves out list_displays, so a test can compare the exact sequence of everything else asked of
// the screen without depending on how often the flow looks up the displays.
std::vector<std::string> screen_steps(FlowApp& f) {
  std::vector<std::string> out;
  for (const auto& c : f.screen.calls())
    if (c != "list_displays") out.push_back(c);
  return out;
}

// How the fake screen records a capture of r.
std::string capture_text(const ScreenRect& r) {
  // Has to match the fake's own wording letter for letter, since the tests compare strings: a
  // 300x150 rectangle at 150,150 gives "capture 300x150@150,150".
  return fmt::format("capture {}x{}@{},{}", r.width, r.height, r.x, r.y);
}

// The capture_rect an overlay on the display at `display` is told of a
// capture of r: r in that display's own pixels.
Json rect_on(const ScreenRect& r, platform::PhysicalPosition display) {
  // Only the position moves; the size is the same in both systems. A capture at 2000,100 on a
  // display at 1920,0 is told as 80,100, and one at -1500,200 on a display at -1920,0 as 420,200.
  return Json{{"x", static_cast<double>(r.x - display.x)},
              {"y", static_cast<double>(r.y - display.y)},
              {"w", r.width},
              {"h", r.height}};
}

// Together they form a 3840x1080 desktop, which is why the pictures below have that size. x = 1920
// is the first column of the right display.
const std::vector<ScreenDisplay> kSideBySide = {{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1080}};

// Each case runs the whole zone flow in a fresh FlowApp, then checks the screen calls, the window
// steps and the events against one expected rectangle.
TEST(ScreenTranslateZone, CapturesTheZoneOfTheOverlaysDisplay) {
  const std::string fallback = "[screen-capture] zone rect empty after clamp \u2014 falling back to full screen";
  struct Case {
    const char* name;
    std::vector<ScreenDisplay> displays;
    platform::PhysicalPosition origin;
    double scale;
    ScreenRect zone;  // as the page gives it, in the overlay's own pixels
    // The zone times the scale, plus the overlay's origin, cut to the display. At scale 1.5,
    // 100,100 200x100 becomes 150,150 300x150. On the second display, x 1800 becomes 3720, and of
    // the 300 columns only 3840 - 3720 = 120 are left.
    ScreenRect capture;
    // Stays empty unless the cut leaves nothing. With scale 1e9 the zone's 5 becomes 5e9, beyond a
    // 32-bit integer, so it has to saturate rather than wrap round into a place that looks valid.
    std::vector<std::string> errors;
  } cases[] = {
      // clang-format off
      // name, displays, origin, scale, zone, capture, errors
      {"scale 1.5",
       {kSideBySide[0]}, {0, 0},    1.5, {100, 100, 200, 100}, {150, 150, 300, 150},  {}},
      {"overlay on the second display",
       kSideBySide,      {1920, 0}, 1.0, {80, 100, 300, 200},  {2000, 100, 300, 200}, {}},
      {"cut at the display's right edge",
       kSideBySide,      {1920, 0}, 1.0, {1800, 0, 300, 200},  {3720, 0, 120, 200},   {}},
      {"a zone of nothing takes the whole display",
       kSideBySide,      {1920, 0}, 1.0, {10, 10, 0, 0},       {1920, 0, 1920, 1080}, {fallback}},
      {"a zone beyond every edge saturates and takes the display",
       kSideBySide,      {0, 0},    1e9, {5, 5, 5, 5},         {0, 0, 1920, 1080},    {fallback}},
      // clang-format on
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowApp f;
    f.screen.set_displays(c.displays);
    // Covers both displays even in the case that lists only one, so every expected capture lies
    // inside the picture.
    f.screen.set_desktop(testing::position_picture(3840, 1080));
    auto overlay = f.overlay("screen-translate", c.origin, {1920, 1080}, c.scale);
    // Two groups on purpose: the first three must be hidden by the flow, the last two must not be
    // touched.
    for (const char* label : {"sniper", "settings", "history", "flyout", "updater"}) f.windows.add_window(label, true);
    // One line at (10, 5) of the picture, 40 x 12.
    f.recognition = std::vector<OcrSegment>{segment("Bonjour", {10, 5, 40, 12})};

    auto answer =
        process_screen_translate_zone_with(*f.app, f.recognizer(), c.zone.x, c.zone.y, c.zone.width, c.zone.height);
    ASSERT_TRUE(answer) << answer.error().text;
    // The caller gets no result here; the text and the picture reach the page through the events
    // checked below.
    EXPECT_EQ(*answer, Json(nullptr));
    // The whole list is compared, so a second capture would fail as well. The flush has to come
    // first: otherwise the windows just hidden could still be in the picture.
    EXPECT_EQ(screen_steps(f), (std::vector<std::string>{"flush_compositor", capture_text(c.capture)}));
    EXPECT_EQ(f.lines.errors(), c.errors);
    EXPECT_EQ(f.warmups, 1);
    // Ours step aside (the flyout and the updater are left alone); only the
    // overlay comes back.
    for (const char* label : {"main", "sniper", "settings", "history"})
      EXPECT_EQ(window_steps(*f.windows.fake_window(label)), std::vector<std::string>{"hide"}) << label;
    for (const char* label : {"flyout", "updater"})
      EXPECT_TRUE(window_steps(*f.windows.fake_window(label)).empty()) << label;
    // The overlay hides so as not to be in its own capture, then shows before it takes the focus.
    // The fixture cleared its call list after placing it, so these are the flow's steps alone.
    EXPECT_EQ(window_steps(*overlay), (std::vector<std::string>{"hide", "show", "set_focus"}));

    // The order counts: the page needs the picture and its rectangle from the start event before
    // boxes can be laid over them.
    EXPECT_EQ(f.event_names(), (std::vector<std::string>{"screen-translate-start", "screen-translate-segments"}));
    const Json start = f.payload("screen-translate-start");
    EXPECT_EQ(start["scale_factor"].get<double>(), c.scale);
    // rfind from position 0 can match only at the very beginning, so this tests the prefix without
    // comparing the encoded picture.
    EXPECT_EQ(start["background_image"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
    // In the display's physical pixels, not divided by the scale: the first case expects 150,150
    // although the page asked for 100,100.
    const Json rect = rect_on(c.capture, c.origin);
    EXPECT_EQ(start["capture_rect"], rect);
    // Boxes arrive relative to the display, shifted by the capture's place.
    const Json seg = f.payload("screen-translate-segments");
    ASSERT_EQ(seg["segments"].size(), 1u);
    // On the second display the capture starts 80 pixels in, so the box found at x 10 must arrive
    // at 90.
    EXPECT_EQ(seg["segments"][0]["bbox"]["x"].get<double>(), 10 + rect["x"].get<double>());
    EXPECT_EQ(seg["segments"][0]["bbox"]["y"].get<double>(), 5 + rect["y"].get<double>());
    EXPECT_TRUE(seg["segments"][0]["bg"].is_string());
    EXPECT_EQ(seg["done"], true);
  }
}

// The overlay starts on one display and may have to return on another: it follows the captured
// area, not its own starting place.
TEST(ScreenTranslate, CapturesTheAreaOfTheCaptureModeAndTheWindowInFrontWhereverItIs) {
  // The second display has negative coordinates, which catches code that takes the virtual screen
  // to begin at 0.
  const std::vector<ScreenDisplay> second_left = {{"primary", 0, 0, 1920, 1080}, {"second", -1920, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::vector<ScreenDisplay> displays;
    std::optional<std::string> mode;  // nothing: never saved
    ScreenRect front;                 // the window in front
    platform::PhysicalPosition overlay;
    // What is left after the cut to one display. A window from x 1800 to 2400 has 120 columns on
    // the left display and 480 on the right, so the right one wins and the capture is 480 wide
    // from 1920.
    ScreenRect capture;
    platform::PhysicalPosition back_on;  // where the overlay shows again
  } cases[] = {
      // clang-format off
      // name, displays, mode, front, overlay, capture, back_on
      {"work area",
       kSideBySide, "work-area",     {2000, 100, 600, 400},  {1920, 0}, {1920, 0, 1920, 1040},  {1920, 0}},
      {"window in front",
       kSideBySide, "active-window", {2000, 100, 600, 400},  {1920, 0}, {2000, 100, 600, 400},  {1920, 0}},
      {"unreadable mode is the window in front",
       kSideBySide, std::nullopt,    {2000, 100, 600, 400},  {1920, 0}, {2000, 100, 600, 400},  {1920, 0}},
      {"another mode is the whole display",
       kSideBySide, "full",          {2000, 100, 600, 400},  {1920, 0}, {1920, 0, 1920, 1080},  {1920, 0}},
      {"window in front on the display beside the overlay's",
       kSideBySide, "active-window", {100, 100, 600, 400},   {1920, 0}, {100, 100, 600, 400},   {0, 0}},
      {"window in front on a display left of the first",
       second_left, "active-window", {-1500, 200, 800, 600}, {0, 0},    {-1500, 200, 800, 600}, {-1920, 0}},
      {"window across two displays goes with the one holding most of it",
       kSideBySide, "active-window", {1800, 100, 600, 400},  {0, 0},    {1920, 100, 480, 400},  {1920, 0}},
      // clang-format on
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowApp f;
    f.screen.set_displays(c.displays);
    std::int32_t ox = 0;
    // The leftmost edge of the displays: -1920 for second_left, otherwise 0. The desktop picture
    // is anchored there; at 0 a window at x -1500 would lie outside it.
    for (const auto& d : c.displays) ox = std::min(ox, d.x);
    f.screen.set_desktop(testing::position_picture(3840, 1080), ox, 0);
    // Wider than any arrangement here, so only its height cuts: the right display's 1080 rows
    // become 1040.
    f.screen.set_work_area(ScreenRect{-3840, 0, 7680, 1040});
    f.screen.set_active_window(std::optional<ScreenRect>(c.front));
    auto overlay = f.overlay("screen-translate", c.overlay, {1920, 1080}, 1.0);
    // A case without a mode leaves the setting unwritten, which must act like "active-window".
    if (c.mode) {
      auto store = open_settings_store(*f.app);
      ASSERT_TRUE(store);
      store_set(*store, "screen_capture_mode", Json(*c.mode));
    }
    auto answer = process_screen_translate_with(*f.app, f.recognizer());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(capture_call(f), capture_text(c.capture));
    // front() is safe on the passing path because the streamed message is evaluated only when the
    // check fails, and then there is a line to show.
    EXPECT_TRUE(f.lines.errors().empty()) << f.lines.errors().front();
    // Relative to the display the overlay comes back on. For the window at 100,100 that is the
    // left display, so x stays 100 although the overlay began at 1920.
    EXPECT_EQ(f.payload("screen-translate-start")["capture_rect"], rect_on(c.capture, c.back_on));
    EXPECT_EQ(overlay->outer_position().value(), c.back_on);
    EXPECT_TRUE(overlay->is_visible().value());
  }
}

TEST(ScreenTranslate, WithoutACompositorTheBackdropIsTheRecognisedCapture) {
  // The chooser's picture was taken of an older screen; a window moved since.
  FlowApp f;
  // The old screen is a flat 40 and the new one a position picture, so pixels from the wrong
  // moment cannot pass for the right ones.
  f.screen.set_displays(kSideBySide);
  f.screen.set_compositor(false);
  f.screen.set_desktop(CapturedImage{3840, 1080, std::vector<std::uint8_t>(3840u * 1080 * 4, 40)});
  auto overlay = f.overlay("screen-translate", {1920, 0}, {1920, 1080}, 1.0);
  // Kept directly, without asking the screen for it, so the captures counted at the end are those
  // of the two flows alone.
  keep_overlay_backdrop(*f.app, "screen-translate",
                        CapturedImage{1920, 1080, std::vector<std::uint8_t>(1920u * 1080 * 4, 40)});
  const CapturedImage now = testing::position_picture(3840, 1080);
  f.screen.set_desktop(now);

  // Both flows share one FlowApp, so the second also has to replace the backdrop left by the
  // first. The recognised pictures are cleared between them, while the screen's call list goes on
  // growing.
  for (bool zone : {true, false}) {
    SCOPED_TRACE(zone ? "zone" : "whole screen");
    f.recognised.clear();
    auto answer = zone ? process_screen_translate_zone_with(*f.app, f.recognizer(), 100, 50, 300, 200)
                       : process_screen_translate_with(*f.app, f.recognizer());
    ASSERT_TRUE(answer) << answer.error().text;
    // One capture of the whole display: the backdrop is that very picture,
    // and what is recognised is cut from it.
    const CapturedImage display = crop(now, 1920, 0, 1920, 1080);
    // Two layers to check: the request may fail, or succeed with nothing to serve. Only then may
    // the body be read.
    auto served = serve_overlay_backdrop(*f.app, "/__overlay-backdrop/screen-translate?n=2");
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->body, encode_jpeg(display).value());
    ASSERT_EQ(f.recognised.size(), 1u);
    // The zone is relative to the display, so it is cut from the display's picture and not from
    // the desktop, where the same place would be 2020,50.
    const CapturedImage want = zone ? crop(display, 100, 50, 300, 200) : display;
    EXPECT_EQ(f.recognised[0].width, want.width);
    EXPECT_EQ(f.recognised[0].rgba, want.rgba);
  }
  std::vector<std::string> captures;
  for (const auto& c : f.screen.calls())
    if (c.starts_with("capture")) captures.push_back(c);
  // One capture for each flow. The parentheses matter: they ask for two copies of the text.
  EXPECT_EQ(captures, (std::vector<std::string>(2, "capture 1920x1080@1920,0")));
}

// What the chooser showed is what is read, however the screen changed
// since, with or without a compositor, on X11 as where captures are
// desktop requests; and the overlay comes back over that same picture.
TEST(ScreenTranslate, TheZoneOrScreenIsCutFromTheChoosersPicture) {
  // Eight combinations, each with its own FlowApp, since the result must not depend on any of the
  // three switches.
  for (bool compositor : {false, true})
    for (bool cuts : {true, false})
      for (bool zone : {true, false}) {
        SCOPED_TRACE(
            fmt::format("compositor {}, desktop requests {}, {}", compositor, cuts, zone ? "zone" : "whole screen"));
        FlowApp f;
        const CapturedImage then = testing::position_picture(3840, 1080);
        // The helper takes the picture while `then` is on the screen and afterwards fills the
        // desktop with a flat 7, so a fresh capture would show in the pixels.
        ASSERT_TRUE(testing::overlay_over_a_changed_screen(f, "screen-translate", 1.0, compositor, cuts, then));
        ASSERT_TRUE(zone ? process_screen_translate_zone_with(*f.app, f.recognizer(), 100, 50, 300, 200)
                         : process_screen_translate_with(*f.app, f.recognizer()));
        // This call was made by the helper, before the flow ran. The flow itself must add none.
        EXPECT_EQ(testing::capture_calls(f), std::vector<std::string>{"capture 1920x1080@1920,0"})
            << "the chooser's one picture";
        ASSERT_EQ(f.recognised.size(), 1u);
        const CapturedImage display = crop(then, 1920, 0, 1920, 1080);
        // `then` is the whole desktop, so the zone at 100,50 on the right display is looked up at
        // 1920 + 100 = 2020.
        EXPECT_EQ(f.recognised[0].rgba, (zone ? crop(then, 2020, 50, 300, 200) : display).rgba);
        auto served = serve_overlay_backdrop(*f.app, "/__overlay-backdrop/screen-translate?n=2");
        ASSERT_TRUE(served && *served);
        // Still the picture of the old screen: text read from one moment must not be laid over a
        // backdrop of another.
        EXPECT_EQ((*served)->body, encode_jpeg(display).value());
      }
}

// A chooser over every display (which one the user works on could not be
// known) reads a zone wherever it was drawn, or the screen of them all, from
// its one picture.
TEST(ScreenTranslate, AChooserOverEveryDisplayReadsFromThePictureOfThemAll) {
  for (bool zone : {true, false}) {
    SCOPED_TRACE(zone ? "zone" : "whole screen");
    FlowApp f;
    const CapturedImage then = testing::position_picture(3840, 1080);
    // Unlike overlay_over_a_changed_screen, this helper adds no window, so the overlay is placed
    // here, over both displays.
    ASSERT_TRUE(testing::overlay_over_every_display(f, "screen-translate", then));
    f.overlay("screen-translate", {0, 0}, {3840, 1080}, 1.0);
    // With the overlay at 0,0 and scale 1 the zone's coordinates are already those of the desktop,
    // and x 2020 lies on the second display.
    ASSERT_TRUE(zone ? process_screen_translate_zone_with(*f.app, f.recognizer(), 2020, 50, 300, 200)
                     : process_screen_translate_with(*f.app, f.recognizer()));
    EXPECT_EQ(testing::capture_calls(f), std::vector<std::string>{"capture 3840x1080@0,0"}) << "the chooser's picture";
    ASSERT_EQ(f.recognised.size(), 1u);
    // For the whole screen all 3840 columns are expected, not just those of one display.
    EXPECT_EQ(f.recognised[0].rgba, (zone ? crop(then, 2020, 50, 300, 200) : then).rgba);
  }
}

// A failed recognition is not a failed flow: the capture succeeded, so the call succeeds and the
// error travels as an event.
TEST(ScreenTranslate, FailedRecognitionIsReportedToTheOverlayAndAnswersNull) {
  FlowApp f;
  f.screen.set_desktop(testing::position_picture(1920, 1080));
  f.overlay("screen-translate", {0, 0}, {1920, 1080}, 1.0);
  f.recognition = fail("engine build lock: poisoned");
  auto answer = process_screen_translate_with(*f.app, f.recognizer());
  ASSERT_TRUE(answer) << answer.error().text;
  // The segments event still follows the error, with an empty list, so the page gets its closing
  // event here too.
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"screen-translate-start", "screen-translate-source-error",
                                                       "screen-translate-segments"}));
  EXPECT_EQ(f.payload("screen-translate-source-error"),
            Json::parse(R"({"lang":"Auto","message":"engine build lock: poisoned"})"));
  EXPECT_EQ(f.payload("screen-translate-segments")["segments"], Json::array());
}

// Here the flow stops before recognition, so the error is the call's own answer and no event goes
// out.
TEST(ScreenTranslate, EveryFailureBringsTheOverlayBackWithTheError) {
  struct Case {
    const char* name;
    // Run once before each flow, because a scripted failure is used up by the call it hits.
    std::function<void(FlowApp&)> arrange;
    std::string error;
  } cases[] = {
      {"display list fails", [](FlowApp& f) { f.screen.fail_next("list_displays", "RandR: gone"); }, "RandR: gone"},
      {"no display", [](FlowApp& f) { f.screen.set_displays({}); }, "No screen found"},
      {"capture refused", [](FlowApp& f) { f.screen.fail_next("capture", "XGetImage: BadMatch"); },
       "XGetImage: BadMatch"},
      {"a short pixel buffer", [](FlowApp& f) { f.screen.truncate_next_capture(); }, "Failed to bridge capture pixels"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowApp f;
    f.screen.set_desktop(testing::position_picture(1920, 1080));
    auto overlay = f.overlay("screen-translate", {0, 0}, {1920, 1080}, 1.0);
    c.arrange(f);
    for (bool zone : {false, true}) {
      // Both flows use the same window, so the steps of the first have to be dropped before the
      // second is checked.
      overlay->clear_calls();
      auto answer = zone ? process_screen_translate_zone_with(*f.app, f.recognizer(), 0, 0, 100, 100)
                         : process_screen_translate_with(*f.app, f.recognizer());
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.error);
      EXPECT_EQ(window_steps(*overlay), (std::vector<std::string>{"hide", "show", "set_focus"}));
      // Events are not cleared between the two flows, so on the second pass this covers both.
      EXPECT_TRUE(f.event_names().empty());
      EXPECT_TRUE(f.recognised.empty());
      c.arrange(f);  // the same failure for the zone flow
    }
  }
}

// No overlay exists yet, so the flow has to create it, and it must do that before it hides a
// window or asks the screen for anything.
TEST(ScreenTranslate, AnOverlayThatCannotBeCreatedChangesNothing) {
  FlowApp f;
  f.windows.fail_next_create("no display");
  auto answer = process_screen_translate_with(*f.app, f.recognizer());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "create window 'screen-translate': no display");
  EXPECT_TRUE(window_steps(*f.windows.fake_window("main")).empty());
  // Not even the displays were listed, which is why the raw calls are checked here and not
  // screen_steps.
  EXPECT_TRUE(f.screen.calls().empty());
}

}  // namespace
}  // namespace qarn
