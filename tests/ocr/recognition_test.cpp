/*
 * Checks the path from raw engine lines to the segments the screen translator receives. Hand-made
 * engine lines go through the filter and made-up timings through the log line's formatter, neither
 * needing an engine. The translate run is then driven with a recognizer passed in as a callable,
 * and the events it emits are recorded in order. Last, recognition runs through an engine lifetime
 * whose build step is replaced, once by the shared real engine under a fake clock and once by an
 * error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/app.hpp"
#include "ocr/ocr_fixture.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace qarn {
namespace {

ocr::EngineLine line(std::string text, float score, std::array<ocr::Point, 4> c) {
  ocr::EngineLine l;
  l.text = std::move(text);
  l.score = score;
  l.corners = c;
  return l;
}
// Corners run clockwise from the top left; the box is 110 - 10 = 100 wide and 44 - 20 = 24 high.
constexpr std::array<ocr::Point, 4> kBox = {{{10, 20}, {110, 20}, {110, 44}, {10, 44}}};

// A score of exactly 0.5 is kept and 0.49999 is not, while a NaN score passes. A box without
// height or width drops its line whatever the score.
TEST(RecognitionFilter, KeepsOnlyRealLines) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ocr::EngineLine in;
    bool kept;
  } cases[] = {
      {line(" \t\n", 0.9f, kBox), false},
      {line("\u3000\u00a0", 0.9f, kBox), false},  // White_Space beyond ASCII
      {line(" Hi ", 0.9f, kBox), true},
      {line("a", 0.5f, kBox), true},
      {line("a", 0.50001f, kBox), true},
      {line("a", 0.49999f, kBox), false},
      {line("a", nan, kBox), true},
      {line("flat", 0.9f, {{{10, 20}, {110, 20}, {110, 20}, {10, 20}}}), false},
      {line("thin", 0.9f, {{{10, 20}, {10, 20}, {10, 44}, {10, 44}}}), false},
      {line("any order", 0.9f, {{{110, 44}, {10, 20}, {10, 44}, {110, 20}}}), true},
      {line("a nan corner", 0.9f, {{{nan, nan}, {110, 20}, {110, 44}, {10, 44}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.text);
    auto out = filter_engine_lines({c.in});
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const auto& s = out[0];
    EXPECT_EQ(s.text, c.in.text);  // untrimmed
    // The same box is expected from all kept cases: shuffled corners change nothing, and with one
    // NaN corner the other three still span 10 to 110 and 20 to 44.
    EXPECT_FLOAT_EQ(s.bbox.x, 10);
    EXPECT_FLOAT_EQ(s.bbox.y, 20);
    EXPECT_FLOAT_EQ(s.bbox.w, 100);
    EXPECT_FLOAT_EQ(s.bbox.h, 24);
    EXPECT_FLOAT_EQ(s.lineHeight, 24);
    EXPECT_FALSE(s.bg.has_value());
    EXPECT_EQ(s.source, kOcrSourceWord);
  }
}

// Stages are summed before rounding: det is 2.5 + 10 = 12.5, which goes down to the even 12, while
// cls at 13.5 goes up to the even 14. Both halves are exact in binary, so these are true ties. rec
// is 0.25 + 100 = 100.25, giving 100.
TEST(RecognitionTiming, WholeMillisecondsTiesToEven) {
  ocr::EngineTimings t;
  t.prep_ms = 2.5;
  t.det_model_ms = 10.0;  // det 12.5
  t.cls_model_ms = 13.5;
  t.rec_own_ms = 0.25;
  t.rec_model_ms = 100.0;
  t.total_ms = 126.4;
  EXPECT_EQ(ocr_timing_line(1920, 1080, t, 0),
            "[ocr-timing] 1920x1080 det=12ms cls=14ms rec=100ms total=126ms lines=0");
}

struct Events {
  std::vector<std::pair<std::string, Json>> got;
  // The listeners keep this object's address, so it must stay in place for as long as events can
  // arrive.
  void attach(App& app) {
    for (const char* name : {"screen-translate-source-error", "screen-translate-segments"})
      app.listen(name, [this](std::string_view n, const std::string& payload) {
        got.emplace_back(std::string(n), *parse_json(payload));
      });
  }
};

CapturedImage two_tone() {
  // Left half red, right half blue, 40 x 20.
  CapturedImage img{40, 20, {}};
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x)
      img.rgba.insert(img.rgba.end(), {std::uint8_t(x < 20 ? 255 : 0), 0, std::uint8_t(x < 20 ? 0 : 255), 255});
  return img;
}

// The box is 4 x 4 pixels from y = 8. At x = 4 it lies wholly in the red half of two_tone, at x =
// 30 wholly in the blue, clear of the edge at x = 20.
OcrSegment seg_at(std::string text, float x) {
  OcrSegment s;
  s.text = std::move(text);
  s.bbox = {x, 8, 4, 4};
  s.lineHeight = 4;
  s.confidence = 0.9f;
  return s;
}

// With an offset of 1920 the first box ends up at 1924, far outside the 40-pixel picture. Its red
// can therefore only be found if colours are sampled before the shift. The two segments lie 22
// pixels apart and must stay separate after grouping.
TEST(ScreenTranslateRun, ColoursBeforeShiftingThenGroupsAndSends) {
  struct Case {
    float ox, oy;
    float first_x;
  } cases[] = {{0, 0, 4}, {1920, 0, 1924}};
  for (const auto& c : cases) {
    App app(platform::Platform{}, AppPaths{});
    Events ev;
    ev.attach(app);
    run_screen_translate_ocr_with(app, two_tone(), "Auto", c.ox, c.oy, [](std::shared_ptr<const CapturedImage>) {
      return Result<std::vector<OcrSegment>>(std::vector<OcrSegment>{seg_at("left", 4), seg_at("right", 30)});
    });
    ASSERT_EQ(ev.got.size(), 1u);
    EXPECT_EQ(ev.got[0].first, "screen-translate-segments");
    const Json& p = ev.got[0].second;
    ASSERT_EQ(p["segments"].size(), 2u);
    EXPECT_EQ(p["segments"][0]["bg"], "#ff0000");
    EXPECT_EQ(p["segments"][1]["bg"], "#0000ff");
    EXPECT_FLOAT_EQ(p["segments"][0]["bbox"]["x"].get<float>(), c.first_x);
    EXPECT_EQ(p["done"], true);
  }
}

// The closing list still has "done" set, so a listener waiting for the end of the run gets one
// after an error too.
TEST(ScreenTranslateRun, AFailureSendsTheErrorThenAnEmptyList) {
  App app(platform::Platform{}, AppPaths{});
  Events ev;
  ev.attach(app);
  run_screen_translate_ocr_with(app, two_tone(), "Auto", 0, 0, [](std::shared_ptr<const CapturedImage>) {
    return Result<std::vector<OcrSegment>>(fail("run_image", "boom"));
  });
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[0].first, "screen-translate-source-error");
  EXPECT_EQ(to_json_text(ev.got[0].second), R"({"lang":"Auto","message":"run_image: boom"})");
  EXPECT_EQ(ev.got[1].first, "screen-translate-segments");
  EXPECT_EQ(to_json_text(ev.got[1].second), R"({"segments":[],"tileIndex":0,"totalTiles":1,"done":true})");
}

// recognize_with over the real engine, handed out by a lifetime of its own.
OcrLifetimeParts real_engine_parts(Result<OcrEngineHandle> engine) {
  OcrLifetimeParts p = default_ocr_parts();
  // The result is captured by value, so repeated builds hand out the same engine or the same
  // error.
  p.build = [engine](App&, std::atomic<bool>&) { return engine; };
  return p;
}

TEST(RecognizeImage, RealEngineOnAPictureWithTextAndOneWithout) {
  // Its unload check never comes.
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeScheduler& clock = desktop.clock;
  App app(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
  OcrLifetime life(real_engine_parts(test::shared_engine()));

  CapturedImage blank{400, 80, std::vector<std::uint8_t>(400 * 80 * 4, 255)};
  // A picture without text is a success with an empty list, not an error.
  auto none = recognize_with(life, app, blank);
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_TRUE(none->empty());

  auto png = test::render("snipe", 400, 80, "white", "black", test::kDejaVu, 28, {{12, 50, "Snipe this text"}});
  ASSERT_TRUE(png.has_value()) << png.error().text;
  auto img = test::read_png(*png);
  ASSERT_TRUE(img.has_value());
  // The alpha byte is dropped, not blended: a transparent capture reads the same.
  for (std::size_t i = 3; i < img->rgba.size(); i += 4) img->rgba[i] = 0;
  auto got = recognize_with(life, app, *img);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(got->size(), 1u);
  // The text comes untrimmed: the model may see a blank in the margin.
  EXPECT_EQ(utf8::trim((*got)[0].text), "Snipe this text");
  EXPECT_FALSE((*got)[0].bg.has_value());
  // Each use arms the unload check, which one waits for, and the runs the
  // give-back of what they took.
  EXPECT_EQ(clock.pending_later(), 2u);
  // Two recognitions ran, yet one timer of each kind is pending: a second use does not add another
  // pair.
  EXPECT_EQ(clock.delays(), (std::vector<std::chrono::milliseconds>{kOcrUnloadPeriod, kOcrGiveBackDelay}));
}

TEST(RecognizeImage, EngineErrorsPassUnchanged) {
  platform::fake::FakeDesktop desktop;
  App app(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
  OcrLifetime life(real_engine_parts(fail("mkdir ocr-v6-models", "Permission denied")));
  CapturedImage img{4, 4, std::vector<std::uint8_t>(64, 0)};
  EXPECT_EQ(recognize_with(life, app, img).error().text, "mkdir ocr-v6-models: Permission denied");
  // 4 x 4 pixels need 64 bytes and this has 10. The engine's build would fail here as well, so
  // getting the buffer's message shows that the size is checked before the engine's error is
  // returned.
  CapturedImage short_buffer{4, 4, std::vector<std::uint8_t>(10, 0)};
  EXPECT_EQ(recognize_with(life, app, short_buffer).error().text, "run_image: the pixel buffer is smaller than the image");
}

}  // namespace
}  // namespace qarn
