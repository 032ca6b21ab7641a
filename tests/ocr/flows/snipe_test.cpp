// The snipe on the fake platform: where the drawn rectangle is captured
// (scale, the overlay's origin, several displays), what `main` receives,
// the refinement through a loopback backend, and every failure bringing
// `main` up with the error.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <png.h>
#include <sodium.h>

#include "ai/supabase_proxy.hpp"
#include "fakes/loopback_server.hpp"
#include "ocr/flows/flow_fixture.hpp"
#include "store/settings_store.hpp"
#include "windows/overlays.hpp"

namespace qarn {
namespace {

using platform::ScreenDisplay;
using testing::capture_call;
using testing::FlowApp;
using testing::segment;
using testing::window_steps;

// Follows a drawn rectangle from the overlay's logical pixels to the virtual screen, through the
// slightly larger capture, and back to exactly what was framed.
TEST(Snipe, CapturesWhatTheUserFramedOnTheOverlaysDisplay) {
  const std::vector<ScreenDisplay> side_by_side = {{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1080}};
  // The primary display comes first in the list but lies on the right, so code that takes the
  // first display to be at 0,0 picks the wrong one.
  const std::vector<ScreenDisplay> primary_right = {{"primary", 1920, 0, 1920, 1080}, {"left", 0, 0, 1920, 1080}};
  // Stacked displays: the one above starts at y 0 and the primary at 1080, so the choice has to
  // look at y as well as x.
  const std::vector<ScreenDisplay> above = {{"primary", 0, 1080, 1920, 1080}, {"above", 0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::vector<ScreenDisplay> displays;
    std::optional<platform::PhysicalPosition> overlay;  // nothing: no sniper window
    double scale;
    // Logical pixels measured from the overlay's corner. Without an overlay they count as
    // virtual-screen pixels at scale 1.
    std::int32_t x, y;
    std::uint32_t w, h;
    // Scaled, moved by the overlay's origin and cut to the display. Fractions are dropped: at
    // scale 1.5 a width of 301 gives 451.5, so 451, and a height of 99 gives 148.
    std::string capture;  // what the user framed, virtual-screen pixels
    // Four more pixels on each side where the display has them: 451x148@150,300 becomes
    // 459x156@146,296. At the display's bottom right corner only left and top can grow, so 120x80
    // becomes 124x84. At 1920,0 the left side may not reach into the neighbouring display.
    std::string asked;    // the fake's call: that with the room for cut letters, inside the display
    // The physical size here is the one before the cut: the frame past the edge is logged as
    // 500x500 although 120x80 is captured.
    std::string debug;
  } cases[] = {
      {"one display at scale 1.5",
       {side_by_side[0]},
       platform::PhysicalPosition{0, 0},
       1.5,
       100,
       200,
       301,
       99,
       "capture 451x148@150,300",
       "capture 459x156@146,296",
       "DEBUG: Sniper Capture - Logical: 301x99@100,200 Physical: 451x148@150,300"},
      {"overlay on the second display at scale 2", side_by_side, platform::PhysicalPosition{1920, 0}, 2.0, 40, 50, 100,
       20, "capture 200x40@2000,100", "capture 208x48@1996,96", "DEBUG: Sniper Capture - Logical: 100x20@40,50 Physical: 200x40@2000,100"},
      {"monitor left of the primary one", primary_right, platform::PhysicalPosition{0, 0}, 1.0, 10, 10, 100, 50,
       "capture 100x50@10,10", "capture 108x58@6,6", "DEBUG: Sniper Capture - Logical: 100x50@10,10 Physical: 100x50@10,10"},
      {"monitor above the primary one", above, platform::PhysicalPosition{0, 0}, 1.25, 8, 16, 80, 40,
       "capture 100x50@10,20", "capture 108x58@6,16", "DEBUG: Sniper Capture - Logical: 80x40@8,16 Physical: 100x50@10,20"},
      {"a frame past the display's edge is cut there", side_by_side, platform::PhysicalPosition{1920, 0}, 1.0, 1800,
       1000, 500, 500, "capture 120x80@3720,1000", "capture 124x84@3716,996",
       "DEBUG: Sniper Capture - Logical: 500x500@1800,1000 Physical: 500x500@3720,1000"},
      {"no overlay: the point picks the display", side_by_side, std::nullopt, 1.0, 2000, 100, 30, 20,
       "capture 30x20@2000,100", "capture 38x28@1996,96", "DEBUG: Sniper Capture - Logical: 30x20@2000,100 Physical: 30x20@2000,100"},
      {"no overlay, right edge belongs to the next display", side_by_side, std::nullopt, 1.0, 1920, 0, 30, 20,
       "capture 30x20@1920,0", "capture 34x24@1920,0", "DEBUG: Sniper Capture - Logical: 30x20@1920,0 Physical: 30x20@1920,0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowApp f;
    f.screen.set_displays(c.displays);
    // High enough for the stacked displays too, which reach down to y 2160.
    f.screen.set_desktop(testing::position_picture(3840, 2160));
    std::shared_ptr<platform::fake::FakeWindow> sniper;
    if (c.overlay) sniper = f.overlay("sniper", *c.overlay, {1920, 1080}, c.scale);
    // The second text begins with a space of its own and the join adds another, hence the two
    // spaces in the expected "Hello  world".
    f.recognition = std::vector<OcrSegment>{segment("Hello", {1, 2, 30, 10}), segment(" world", {40, 2, 30, 10})};

    auto answer = process_snipe_with(*f.app, f.recognizer(), c.x, c.y, c.w, c.h);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_EQ(capture_call(f), c.asked);
    EXPECT_EQ(f.lines.debug(), std::vector<std::string>{c.debug});
    if (sniper) {
      // The snipe's overlay is destroyed rather than hidden, unlike the translate overlay, which
      // comes back.
      EXPECT_EQ(window_steps(*sniper), std::vector<std::string>{"destroy"});
    }
    EXPECT_EQ(f.windows.get_window("sniper"), nullptr);
    // The picture handed to recognition is the framed one: its top-left
    // pixel says where it was on the desktop.
    ASSERT_EQ(f.recognised.size(), 1u);
    const auto& img = f.recognised[0];
    // stoi stops at the first character that is no digit, so "2000,100" after the @ gives 2000.
    // The top is read the same way from behind the comma.
    const int left = std::stoi(c.capture.substr(c.capture.find('@') + 1));
    const int top = std::stoi(c.capture.substr(c.capture.find(',') + 1));
    // Red holds the low byte of x and green the high one: x 2000 is stored as 208 and 7, and 208 +
    // 7 * 256 gives 2000 again.
    EXPECT_EQ(img.rgba[0] | (img.rgba[1] << 8), left);
    // Blue holds only the low byte of y, so y 1000 shows as 232.
    EXPECT_EQ(img.rgba[2], top & 0xff);
    // The size comes from the picture itself, which proves that the extra pixels of the larger
    // capture were trimmed before recognition.
    EXPECT_EQ(fmt::format("capture {}x{}@{},{}", img.width, img.height, left, top), c.capture);

    EXPECT_EQ(f.event_names(), std::vector<std::string>{"ocr-result"});
    const Json r = f.payload("ocr-result");
    EXPECT_EQ(r["full_text"], "Hello  world");
    EXPECT_FALSE(r.contains("failed"));
    ASSERT_EQ(r["segments"].size(), 2u);
    EXPECT_EQ(r["segments"][0]["bg"], nullptr);  // a snipe's boxes stay in the picture, uncoloured
    // Passed on as recognition gave it. Had the untrimmed capture been read, boxes would be off by
    // the four extra pixels.
    EXPECT_EQ(r["segments"][0]["bbox"]["x"].get<double>(), 1.0);
    EXPECT_EQ(r["scale_factor"].get<double>(), c.overlay ? c.scale : 1.0);
    // No hide among the steps: a snipe leaves main alone until there is something to show.
    EXPECT_EQ(window_steps(*f.windows.fake_window("main")), (std::vector<std::string>{"show", "set_focus"}));
  }
}

// What the user framed is what the overlay showed: the screen may have
// changed since (a clock, subtitles, a chat that scrolls), with or without
// a compositor, on X11 as where captures are desktop requests.
TEST(Snipe, TheSnipeIsCutFromTheOverlaysPictureNotTheScreenAsItIsNow) {
  // Four combinations, each expected to give the same pixels.
  for (bool compositor : {false, true})
    for (bool cuts : {true, false}) {
      SCOPED_TRACE(fmt::format("compositor {}, desktop requests {}", compositor, cuts));
      FlowApp f;
      const CapturedImage then = testing::position_picture(3840, 1080);
      // The overlay lies on the right display at scale 2, and the desktop has since been filled
      // with a flat 7.
      ASSERT_TRUE(testing::overlay_over_a_changed_screen(f, "sniper", 2.0, compositor, cuts, then));
      ASSERT_TRUE(process_snipe_with(*f.app, f.recognizer(), 40, 50, 100, 20));
      ASSERT_EQ(f.recognised.size(), 1u);
      // Taken by the helper before the snipe. The snipe adds no capture of its own, and so no
      // enlarged rectangle appears here.
      EXPECT_EQ(testing::capture_calls(f), std::vector<std::string>{"capture 1920x1080@1920,0"})
          << "the overlay's one picture";
      // 40,50 at scale 2 is 80,100 on the display, and with the display's 1920 it is 2000,100 on
      // the desktop; 100x20 becomes 200x40.
      EXPECT_EQ(f.recognised[0].rgba, crop(then, 2000, 100, 200, 40).rgba) << "what the user saw and framed";
    }
}

// Where the display the user works on could not be known, the overlay
// covers every display over one picture of them all: a drag on either is
// cut from that picture and main comes up on the display dragged on.
TEST(Snipe, AnOverlayOverEveryDisplayCutsTheDragFromItsPictureWhereverItLies) {
  struct Case {
    const char* what;
    std::int32_t x, y;
    // A window 400 wide is centred at (1920 - 400) / 2 = 760 from the display's left edge, so at
    // 760 on the first display and at 1920 + 760 on the second.
    std::int32_t main_from, main_x;  // main starts on the other display
  } cases[] = {
      {"on the second display", 2000, 100, 100, 1920 + 760},
      {"on the first display", 300, 700, 2500, 760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlowApp f;
    const CapturedImage then = testing::position_picture(3840, 1080);
    ASSERT_TRUE(testing::overlay_over_every_display(f, "sniper", then));
    auto main = f.windows.fake_window("main");
    // The expected places depend on this size, so it is set here and not left to the fake's
    // default.
    ASSERT_TRUE(main->set_size({400, 500}));
    // If main were not moved, it would stay at main_from and the last check would fail.
    ASSERT_TRUE(main->set_position({c.main_from, 100}));
    // Added only now, because overlay_over_every_display prepares the picture but no window.
    // Origin 0,0 and scale 1 leave the drag's coordinates unchanged.
    f.overlay("sniper", {0, 0}, {3840, 1080}, 1.0);
    ASSERT_TRUE(process_snipe_with(*f.app, f.recognizer(), c.x, c.y, 200, 40));
    ASSERT_EQ(f.recognised.size(), 1u);
    EXPECT_EQ(testing::capture_calls(f), std::vector<std::string>{"capture 3840x1080@0,0"})
        << "the overlay's one picture";
    EXPECT_EQ(f.recognised[0].rgba, crop(then, c.x, c.y, 200, 40).rgba) << "what the user saw and framed";
    auto at = main->outer_position();
    ASSERT_TRUE(at);
    // The overlay alone cannot tell which display is meant, since it covers both. The place of the
    // drag has to decide.
    EXPECT_EQ(at->x, c.main_x) << "main is not on the display sniped on";
  }
}

// An overlay whose picture failed has none to cut from: on X11 its snipe is
// captured from the screen.
TEST(Snipe, WithoutTheOverlaysPictureTheSnipeIsCaptured) {
  FlowApp f;
  f.screen.set_compositor(false);
  f.screen.set_desktop(testing::position_picture(1920, 1080));
  // Meant for the overlay's picture on the next line. It is used up there, so the snipe's own
  // capture goes through.
  f.screen.fail_next("capture", "BadMatch");
  EXPECT_FALSE(prepare_overlay_backdrop(*f.app, "sniper", ScreenDisplay{"fake-0", 0, 0, 1920, 1080}));
  f.overlay("sniper", {0, 0}, {1920, 1080}, 1.0);
  ASSERT_TRUE(process_snipe_with(*f.app, f.recognizer(), 40, 50, 100, 20));
  std::vector<std::string> captures;
  for (const auto& c : f.screen.calls())
    if (c.starts_with("capture")) captures.push_back(c);
  // The refused capture is recorded too, so it comes first. The second is the snipe's 100x20@40,50
  // with four pixels of room on each side.
  EXPECT_EQ(captures, (std::vector<std::string>{"capture 1920x1080@0,0", "capture 108x28@36,46"}));
  ASSERT_EQ(f.recognised.size(), 1u);
}

// Main moves only when it is on another display than the snipe; then it is centred there, and
// otherwise it keeps its place.
TEST(Snipe, MainComesUpOnTheDisplaySnipedOn) {
  const std::vector<ScreenDisplay> side_by_side = {{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1080}};
  struct Case {
    const char* name;
    // For a window of 400x500 the centre is x (1920 - 400) / 2 = 760 and y (1080 - 500) / 2 = 290.
    // In the second case main's y also changes, from 100 to 290, so the old offset is not carried
    // over.
    platform::PhysicalPosition overlay, main_at, expected;
  } cases[] = {
      {"sniped on the second, main on the first", {1920, 0}, {760, 290}, {1920 + 760, 290}},
      {"sniped on the first, main on the second", {0, 0}, {2500, 100}, {760, 290}},
      {"main already on the display sniped on stays", {1920, 0}, {2000, 40}, {2000, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowApp f;
    f.screen.set_displays(side_by_side);
    f.screen.set_desktop(testing::position_picture(3840, 1080));
    auto main = f.windows.fake_window("main");
    ASSERT_TRUE(main->set_size({400, 500}));
    ASSERT_TRUE(main->set_position(c.main_at));
    // At scale 1 the small frame near the overlay's corner lies wholly on the overlay's display,
    // so c.overlay alone decides which display was sniped.
    f.overlay("sniper", c.overlay, {1920, 1080}, 1.0);
    ASSERT_TRUE(process_snipe_with(*f.app, f.recognizer(), 40, 50, 100, 20));
    auto at = main->outer_position();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, c.expected.x);
    EXPECT_EQ(at->y, c.expected.y);
    EXPECT_TRUE(main->is_visible().value());
  }
}

// The error has to come out twice: as the call's answer and as an ocr-result event, so that the
// user sees it in main.
TEST(Snipe, EveryFailureBringsMainUpWithTheError) {
  struct Case {
    const char* name;
    std::function<void(FlowApp&)> arrange;
    // Only x and the width vary; y 10 and height 20 are valid throughout. A width of 0 and an x of
    // 5000 on a display 1920 wide both leave no area, and so share one error.
    std::int32_t x;
    std::uint32_t w;
    std::string error;
  } cases[] = {
      {"display list fails", [](FlowApp& f) { f.screen.fail_next("list_displays", "RandR: no monitors"); }, 10, 50,
       "RandR: no monitors"},
      {"no display", [](FlowApp& f) { f.screen.set_displays({}); }, 10, 50, "No screen found"},
      {"zero width", [](FlowApp&) {}, 10, 0, "Area size is invalid"},
      {"wholly off the display", [](FlowApp&) {}, 5000, 50, "Area size is invalid"},
      {"capture refused", [](FlowApp& f) { f.screen.fail_next("capture", "XGetImage: BadMatch"); }, 10, 50,
       "XGetImage: BadMatch"},
      {"a short pixel buffer", [](FlowApp& f) { f.screen.truncate_next_capture(); }, 10, 50,
       "Failed to bridge capture pixels"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowApp f;
    f.screen.set_desktop(testing::position_picture(1920, 1080));
    f.overlay("sniper", {0, 0}, {1920, 1080}, 1.0);
    // Comes after the setup, so that the scripted failure waits for the flow's own call.
    c.arrange(f);
    auto answer = process_snipe_with(*f.app, f.recognizer(), c.x, 10, c.w, 20);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, c.error);
    // Every case stops before recognition, the short buffer included: it is refused and never
    // handed on.
    EXPECT_TRUE(f.recognised.empty());
    EXPECT_EQ(window_steps(*f.windows.fake_window("main")), (std::vector<std::string>{"show", "set_focus"}));
    const Json r = f.payload("ocr-result");
    EXPECT_EQ(r["full_text"], "OCR Error: " + c.error);
    EXPECT_EQ(r["segments"], Json::array());
    // value() gives false when the key is missing, so a payload without the flag fails this check
    // without throwing.
    EXPECT_EQ(r.value("failed", false), true) << "the page tells a failure by this, not by the words";
  }
}

// The capture worked, so the call itself succeeds, unlike the cases above. Only the payload
// carries the failure, in the same form.
TEST(Snipe, FailedRecognitionStillShowsMainWithTheError) {
  FlowApp f;
  f.screen.set_desktop(testing::position_picture(1920, 1080));
  f.recognition = fail("run_image: the model refused the input");
  auto answer = process_snipe_with(*f.app, f.recognizer(), 10, 10, 50, 20);
  ASSERT_TRUE(answer) << answer.error().text;
  const Json r = f.payload("ocr-result");
  EXPECT_EQ(r["full_text"], "OCR Error: run_image: the model refused the input");
  EXPECT_EQ(r["segments"], Json::array());
  EXPECT_EQ(r.value("failed", false), true);
}

// The text's own length is room enough, since four base64 characters give at most three bytes. The
// length actually decoded then trims the rest.
std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t n = 0;
  sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

// The backend's text wins only when the request succeeds and the text is not empty. Otherwise the
// local text stays, and only a failed request is logged.
TEST(Snipe, HighPrecisionAsksTheBackendAndKeepsLocalTextOnFailure) {
  struct Case {
    const char* name;
    fakes::ScriptedReply reply;
    // A Result, so that a case can also script a local failure.
    Result<std::vector<OcrSegment>> local;
    std::string full_text;
    // Counts the local boxes: the backend returns text without boxes, so after a local failure
    // there is refined text with 0 segments.
    std::size_t segments;
    bool logged;
  } cases[] = {
      {"refined text replaces the local one", fakes::ScriptedReply::json(200, R"({"result":"Hello world"})"),
       std::vector<OcrSegment>{segment("He11o", {1, 1, 20, 10})}, "Hello world", 1, false},
      {"after a local failure too", fakes::ScriptedReply::json(200, R"({"result":"Hello world"})"),
       fail("run_image: broken"), "Hello world", 0, false},
      {"an empty reply keeps the local text", fakes::ScriptedReply::json(200, R"({"result":""})"),
       std::vector<OcrSegment>{segment("He11o", {1, 1, 20, 10})}, "He11o", 1, false},
      {"a failed request keeps the local text", fakes::ScriptedReply::json(500, R"({"error":"down"})"),
       std::vector<OcrSegment>{segment("He11o", {1, 1, 20, 10})}, "He11o", 1, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the single request counted below belongs to this snipe.
    fakes::LoopbackServer server;
    server.script(c.reply);
    FlowApp f;
    f.screen.set_desktop(testing::position_picture(1920, 1080));
    f.recognition = c.local;
    // Points the app at the loopback server. The session token saved here must return in the
    // Authorization header.
    save_backend_session(*f.app, server.base_url(), "anon-key", "session-token");
    auto store = open_settings_store(*f.app);
    ASSERT_TRUE(store);
    store_set(*store, "ocr_high_precision", Json(true));

    ASSERT_TRUE(process_snipe_with(*f.app, f.recognizer(), 10, 20, 40, 30));
    EXPECT_EQ(f.payload("ocr-result")["full_text"], c.full_text);
    EXPECT_EQ(f.payload("ocr-result")["segments"].size(), c.segments);
    // A refined text is a result, even after a failed local recognition.
    EXPECT_FALSE(f.payload("ocr-result").contains("failed"));
    // errors() hands back all lines gathered so far, not just new ones, so the call below still
    // finds the line counted here.
    EXPECT_EQ(f.lines.errors().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(f.lines.errors()[0].rfind("[ocr-cloud] refinement failed, keeping local text: ", 0), 0u);
    }

    auto requests = server.requests();
    // One request even when the answer is a 500: a failed refinement is not tried again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/functions/v1/ai-proxy");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer session-token");
    auto body = parse_json(requests[0].body);
    ASSERT_TRUE(body);
    std::vector<std::string> keys;
    for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
    // Compared as a list, so the order of the keys is checked as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "text", "image_base64", "modelId", "isJson", "hardware_id"}));
    EXPECT_EQ((*body)["action"], "ocr");
    EXPECT_EQ((*body)["modelId"], "PRO");
    EXPECT_EQ((*body)["isJson"], false);
    // The picture sent is the captured rectangle, as an RGBA PNG.
    auto png_bytes = from_base64((*body)["image_base64"].get<std::string>());
    // libpng's simplified reader wants the struct zeroed and its version set before the first
    // call.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size()));
    // The framed 40x30, not the 48x38 of the capture with its extra room. Beginning the read gives
    // the size from the header, with no pixels decoded.
    EXPECT_EQ(png.width, 40u);
    EXPECT_EQ(png.height, 30u);
    // The read is begun but not finished, so its state has to be released by hand. The size checks
    // are EXPECT, not ASSERT, so a mismatch still reaches this line.
    png_image_free(&png);
  }
}

// The session is saved just as above, so the missing setting is the only reason for nothing being
// sent.
TEST(Snipe, WithoutHighPrecisionNothingIsSent) {
  fakes::LoopbackServer server;
  FlowApp f;
  f.screen.set_desktop(testing::position_picture(1920, 1080));
  save_backend_session(*f.app, server.base_url(), "anon-key", "session-token");
  ASSERT_TRUE(process_snipe_with(*f.app, f.recognizer(), 10, 20, 40, 30));
  EXPECT_TRUE(server.requests().empty());
  // The fixture's recognition gives no segments unless told otherwise, so the joined text is
  // empty.
  EXPECT_EQ(f.payload("ocr-result")["full_text"], "");
}

}  // namespace
}  // namespace qarn
