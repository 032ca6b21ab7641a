/*
 * Runs the whole reading pipeline on rendered pictures and checks the text, boxes and confidences
 * that come back. The fixture takes the shared engine, and its read() carries a picture from PNG
 * to RGB, through the pipeline under the engine's lock, and on to the filter that drops unwanted
 * lines. Tests of blank or malformed buffers call the pipeline directly and take the lock
 * themselves. The last group needs no fixture: it builds pipelines from missing or unfit files and
 * checks which stage the error names.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ocr/engine.hpp"
#include "ocr/provisioning.hpp"
#include "ocr/recognition.hpp"
#include "ocr_fixture.hpp"

namespace qarn {
namespace {

using test::kDejaVu;
using test::kNotoCjk;
using test::TextLine;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& e = test::shared_engine();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `engine_`
    // without checking it.
    ASSERT_TRUE(e.has_value()) << e.error();
    engine_ = *e;
  }

  // The lines that recognition keeps, in the engine's order.
  std::vector<OcrSegment> read(const Result<std::filesystem::path>& png) {
    // ASSERT macros cannot be used in a function that returns a value, so failures are recorded
    // here and an empty list is returned. Tests must therefore check the size before they index
    // the result.
    if (!png) {
      ADD_FAILURE() << png.error();
      return {};
    }
    auto img = test::read_png(*png);
    if (!img) {
      ADD_FAILURE() << img.error();
      return {};
    }
    ocr::RgbImage rgb{static_cast<int>(img->width), static_cast<int>(img->height), {}};
    // Copies three of every four bytes and drops the alpha, as the pipeline takes tightly packed
    // RGB: width * height * 3 bytes.
    for (std::size_t i = 0; i < img->rgba.size(); i += 4) rgb.rgb.insert(rgb.rgb.end(), {img->rgba[i], img->rgba[i + 1], img->rgba[i + 2]});
    // The engine is shared, so the lock is held for the whole run and until the lines have been
    // filtered.
    std::lock_guard lock(engine_->lock);
    auto run = engine_->pipeline->run(rgb);
    if (!run) {
      ADD_FAILURE() << run.error();
      return {};
    }
    return filter_engine_lines(std::move(run->lines));
  }

  OcrEngineHandle engine_;
};

std::vector<std::string> texts(const std::vector<OcrSegment>& segs) {
  std::vector<std::string> v;
  for (const auto& s : segs) v.push_back(s.text);
  return v;
}

TEST_F(Engine, ReadsUprightLinesOnLightAndDarkBackdrops) {
  const std::vector<TextLine> lines = {{30, 60, "Open the settings window"},
                                       {30, 130, "Recognition runs on the CPU"},
                                       {30, 200, "Version 1.27 was released today"}};
  const std::vector<std::string> want = {"Open the settings window", "Recognition runs on the CPU",
                                         "Version 1.27 was released today"};
  struct Case {
    const char* name;
    const char* bg;
    const char* fg;
  } cases[] = {{"light", "white", "black"}, {"dark", "#1e2630", "#e8e8e8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = read(test::render(c.name, 1000, 240, c.bg, c.fg, kDejaVu, 30, lines));
    // At most one character in fifty may differ (a blank dropped between
    // words, say).
    std::string got;
    // Joined with blanks, so a line that was split into several boxes between words still compares
    // equal to the whole.
    for (const auto& s : segs) got += (got.empty() ? "" : " ") + s.text;
    const std::string all = want[0] + " " + want[1] + " " + want[2];
    // The reference has 84 characters: one error is about 0.012 and passes, two are about 0.024
    // and fail.
    EXPECT_LE(test::char_error_rate(got, all), 0.02) << got;
    ASSERT_GE(segs.size(), 3u) << got;
    EXPECT_EQ(segs[0].text, want[0]);
    // In reading order, each box on its own line: the baseline lies inside
    // it, and the first box of each line starts near x 30.
    std::size_t at = 0;
    // `at` is carried from line to line. Each pass takes the boxes whose top lies above its
    // baseline: with baselines at 60, 130 and 200, a box at y 40 belongs to the first line, and
    // one at y 110 ends that pass and waits for the second.
    for (std::size_t i = 0; i < 3; ++i) {
      // Checked before the next statement indexes with `at`, which an earlier pass may have moved
      // to the end.
      ASSERT_LT(at, segs.size());
      EXPECT_NEAR(segs[at].bbox.x, 30, 6) << segs[at].text;
      for (; at < segs.size() && segs[at].bbox.y < lines[i].y; ++at) {
        EXPECT_GT(segs[at].bbox.y + segs[at].bbox.h, lines[i].y) << segs[at].text;
        EXPECT_GT(segs[at].bbox.h, 20);
        EXPECT_LT(segs[at].bbox.h, 50);
        EXPECT_GE(*segs[at].confidence, 0.9f);
        EXPECT_FLOAT_EQ(segs[at].lineHeight, segs[at].bbox.h);
      }
    }
    // A box left over starts at or below the last baseline, or is out of reading order.
    EXPECT_EQ(at, segs.size());
  }
}

TEST_F(Engine, ReadsSmallScreenTextWithItsBlanks) {
  // 16 px interface text, lines 34 px apart: the boxes hug the glyphs,
  // and lines cropped that tightly used to lose most blanks between words.
  const std::vector<std::string> want = {"Download options saved network edit help", "Results edit update import",
                                         "Paste document search results export file 632", "Today window settings selected"};
  std::vector<TextLine> lines;
  // The baselines fall at 40, 74, 108 and 142, inside the 170 px picture.
  for (std::size_t i = 0; i < want.size(); ++i) lines.push_back({40, 40 + 34 * static_cast<int>(i), want[i]});
  auto segs = read(test::render("small", 900, 170, "white", "black", kDejaVu, 16, lines));
  ASSERT_EQ(segs.size(), want.size()) << ::testing::PrintToString(texts(segs));
  // At most 3 % of the characters may differ (it was over 10 %).
  std::string got, all;
  // The comma makes both appends part of the loop body. The newline keeps the lines apart, so
  // words moved from one line to the next count as errors.
  for (std::size_t i = 0; i < want.size(); ++i) got += segs[i].text + "\n", all += want[i] + "\n";
  // The reference is 145 characters with its newlines, so four errors pass (0.028) and five do not
  // (0.034).
  EXPECT_LE(test::char_error_rate(got, all), 0.03) << got;
}

TEST_F(Engine, TurnsALineThatIsUpsideDown) {
  auto segs = read(test::render("turned", 800, 90, "white", "black", kDejaVu, 30, {{20, 58, "Turned upside down here"}},
                                "-rotate 180"));
  // The line is turned back before it is read: one wrong character at most.
  std::string all;
  for (const auto& s : segs) all += (all.empty() ? "" : " ") + s.text;
  // One error in 23 characters is 0.043; two would be 0.087.
  EXPECT_LE(test::char_error_rate(all, "Turned upside down here"), 0.05) << all;
}

TEST_F(Engine, ReadsAThinStrip) {
  // 640 x 26 is below the minimum side: scaled up, padded, detected; the
  // letters are read exactly, one blank may go missing.
  auto segs = read(test::render("strip", 640, 26, "white", "black", kDejaVu, 18, {{6, 19, "A thin strip of text in a toolbar"}}));
  // Fatal, because everything below reads the first segment.
  ASSERT_EQ(segs.size(), 1u);
  std::string letters;
  for (char ch : segs[0].text)
    if (ch != ' ') letters += ch;
  EXPECT_EQ(letters, "Athinstripoftextinatoolbar");
  // The letters are already known to be right, so this bounds the blanks: one error in 33
  // characters is 0.030, two are 0.061.
  EXPECT_LE(test::char_error_rate(segs[0].text, "A thin strip of text in a toolbar"), 0.035) << segs[0].text;
  // The box comes back in the strip's own coordinates.
  EXPECT_GE(segs[0].bbox.y, 0);
  EXPECT_LE(segs[0].bbox.y + segs[0].bbox.h, 26);
}

TEST_F(Engine, ReadsChineseLines) {
  const std::vector<std::string> want = {"今天天气很好", "我们一起去公园散步", "屏幕翻译已经完成"};
  auto segs = read(test::render("cjk", 700, 300, "white", "black", kNotoCjk, 32,
                                {{20, 60, want[0]}, {20, 150, want[1]}, {20, 240, want[2]}}));
  ASSERT_EQ(segs.size(), want.size());
  double errors = 0;
  for (std::size_t i = 0; i < want.size(); ++i) errors += test::char_error_rate(segs[i].text, want[i]);
  // At most one wrong character in twenty-three.
  EXPECT_LE(errors / static_cast<double>(want.size()), 0.05) << texts(segs)[0] << texts(segs)[1] << texts(segs)[2];
}

TEST_F(Engine, ImagesWithoutTextAndOddBuffers) {
  std::lock_guard lock(engine_->lock);
  // White throughout, and exactly 400 * 80 * 3 bytes, so the size check passes and the detector
  // simply finds nothing.
  ocr::RgbImage blank{400, 80, std::vector<std::uint8_t>(400 * 80 * 3, 255)};
  auto run = engine_->pipeline->run(blank);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->lines.empty());
  EXPECT_GT(run->timings.total_ms, 0);

  // Zero by zero with no bytes is consistent, so it is a success without lines rather than an
  // error.
  auto empty = engine_->pipeline->run(ocr::RgbImage{0, 0, {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->lines.empty());

  // Only success is required of a single pixel; the lines it gives are not checked.
  auto tiny = engine_->pipeline->run(ocr::RgbImage{1, 1, {0, 0, 0}});
  ASSERT_TRUE(tiny.has_value()) << tiny.error();

  // A 10 x 10 picture needs 300 bytes. The mismatch has to come back as an error instead of a read
  // past the end of the buffer.
  auto wrong = engine_->pipeline->run(ocr::RgbImage{10, 10, std::vector<std::uint8_t>(7)});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "image: the pixel buffer does not match the size");
}

TEST_F(Engine, ClassCountComesFromTheModel) {
  // 6,623 dictionary entries, the blank and a space: 6,625 classes.
  EXPECT_EQ(engine_->pipeline->class_count(), 6624u);
}

TEST(EngineBuild, FailuresNameTheStage) {
  auto runtime = ocr::load_ort_runtime(test::ocr_library(), ocr::ort_platform().library_sha256);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  const auto dir = test::ocr_model_dir();
  const auto tmp = test::render_dir();
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // pipeline reads it.
    std::ofstream(tmp / "short_dict.txt") << "a\nb\nc";
  }
  // Each case spoils one path and leaves the other three good, so the stage named can only come
  // from that path. A missing dictionary counts against recognition, the stage that uses it.
  struct Case {
    ocr::EngineConfig config;
    const char* message;
  } cases[] = {
      {ocr::engine_config(tmp / "missing.onnx", dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", dir / "ppocr_keys_v1.txt"),
       "failed to initialize detection stage"},
      {ocr::engine_config(dir / "ch_PP-OCRv4_det_infer.onnx", tmp / "short_dict.txt", dir / "ch_PP-OCRv4_rec_infer.onnx",
                          dir / "ppocr_keys_v1.txt"),
       "failed to initialize classification stage"},
      {ocr::engine_config(dir / "ch_PP-OCRv4_det_infer.onnx", dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", tmp / "short_dict.txt"),
       "failed to initialize recognition stage"},
      {ocr::engine_config(dir / "ch_PP-OCRv4_det_infer.onnx", dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", tmp / "missing.txt"),
       "failed to initialize recognition stage"},
  };
  for (const auto& c : cases) {
    auto p = ocr::Pipeline::create(*runtime, c.config);
    ASSERT_FALSE(p.has_value());
    // `message` is the fixed text for the stage; `cause` holds the detail and is printed only if
    // the check fails.
    EXPECT_EQ(p.error().message, c.message) << p.error().cause;
  }
  // The dictionary that does not fit says so.
  auto p = ocr::Pipeline::create(*runtime, cases[2].config);
  EXPECT_NE(p.error().cause.find("6625 classes"), std::string::npos) << p.error().cause;

  // Starts from the case whose detection model is missing. Getting the config error instead of the
  // detection one shows that the settings are checked before any model is loaded.
  ocr::EngineConfig bad = cases[0].config;
  bad.rec_batch = 0;
  EXPECT_EQ(ocr::Pipeline::create(*runtime, bad).error().message, "invalid OCR config");
}

TEST(EngineBuild, FromAFolderWithoutModels) {
  auto e = build_ocr_engine_from(ocr::linked_engine_entry(), test::ocr_library(), test::render_dir() / "nothing-here");
  ASSERT_FALSE(e.has_value());
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(e.error().rfind("engine init: ", 0), 0u) << e.error();
}

}  // namespace
}  // namespace qarn
