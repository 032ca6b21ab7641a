#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ocr/engine/engine.hpp"
#include "ocr/ocr_fixture.hpp"
#include "ocr/provisioning.hpp"
#include "ocr/recognition.hpp"
#include "support/dense_prose.hpp"

namespace qarn {
namespace {

using test::kDejaVu;
using test::kNotoCjk;
using test::TextLine;

constexpr const char* kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& e = test::shared_engine();
    ASSERT_TRUE(e.has_value()) << e.error().text;
    engine_ = *e;
  }

  // The lines that recognition keeps, in the engine's order.
  std::vector<OcrSegment> read(const Result<std::filesystem::path>& png) {
    if (!png) {
      ADD_FAILURE() << png.error().text;
      return {};
    }
    auto img = test::read_png(*png);
    if (!img) {
      ADD_FAILURE() << img.error().text;
      return {};
    }
    ocr::RgbImage rgb{static_cast<int>(img->width), static_cast<int>(img->height), {}};
    for (std::size_t i = 0; i < img->rgba.size(); i += 4)
      rgb.rgb.insert(rgb.rgb.end(), {img->rgba[i], img->rgba[i + 1], img->rgba[i + 2]});
    std::lock_guard lock(engine_->lock);
    auto run = engine_->pipeline->run(rgb);
    if (!run) {
      ADD_FAILURE() << run.error().text;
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
    for (const auto& s : segs) got += (got.empty() ? "" : " ") + s.text;
    const std::string all = want[0] + " " + want[1] + " " + want[2];
    EXPECT_LE(test::char_error_rate(got, all), 0.02) << got;
    ASSERT_GE(segs.size(), 3u) << got;
    EXPECT_EQ(segs[0].text, want[0]);
    // In reading order, each box on its own line: the baseline lies inside
    // it, and the first box of each line starts near x 30.
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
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
    EXPECT_EQ(at, segs.size());
  }
}

TEST_F(Engine, ReadsSmallScreenTextWithItsBlanks) {
  // 16 px interface text, lines 34 px apart: the boxes hug the glyphs,
  // and lines cropped that tightly used to lose most blanks between words.
  const std::vector<std::string> want = {"Download options saved network edit help", "Results edit update import",
                                         "Paste document search results export file 632",
                                         "Today window settings selected"};
  std::vector<TextLine> lines;
  for (std::size_t i = 0; i < want.size(); ++i) lines.push_back({40, 40 + 34 * static_cast<int>(i), want[i]});
  auto segs = read(test::render("small", 900, 170, "white", "black", kDejaVu, 16, lines));
  ASSERT_EQ(segs.size(), want.size()) << ::testing::PrintToString(texts(segs));
  // At most 3 % of the characters may differ (it was over 10 %).
  std::string got, all;
  for (std::size_t i = 0; i < want.size(); ++i) got += segs[i].text + "\n", all += want[i] + "\n";
  EXPECT_LE(test::char_error_rate(got, all), 0.03) << got;
}

TEST_F(Engine, DensePagesKeepTheirBlanks) {
  // 1280 x 720 pages of 25 or 26 lines of 14 and 16 px prose: blanks
  // between words went missing ("morewaterand", "on3April", "pagehad"),
  // and a paragraph's last line lost doubled letters ("stil there").
  // The pages of the benchmark (bench_ocr --dense).
  const std::vector<std::string> prose(std::begin(testing::kDenseProse), std::end(testing::kDenseProse));
  struct Case {
    const char* name;
    const char* font;
    int px;
    bool dark;
    std::size_t first;  // paragraph
  } cases[] = {{"dense-sans-16-light", kDejaVu, 16, false, 2},
               {"dense-serif-14-light", kDejaVuSerif, 14, false, 4},
               {"dense-sans-14-dark", kDejaVu, 14, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines filled word by word within the page, a third of a line
    // between paragraphs.
    const int pitch = c.px <= 14 ? 23 : 25, last = 720 - c.px / 2 - 4;
    const auto width = static_cast<std::size_t>(1180 / (0.62 * c.px));
    std::vector<TextLine> lines;
    int y = 12 + c.px;
    for (std::size_t p = c.first; y <= last; ++p) {
      std::string line, word;
      std::istringstream words(prose[p % prose.size()]);
      while (words >> word && y <= last) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
          lines.push_back({40, y, line});
          y += pitch;
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
      }
      if (!line.empty() && y <= last) lines.push_back({40, y, line}), y += pitch;
      y += pitch / 3;
    }
    ASSERT_GE(lines.size(), 24u);
    auto segs = read(test::render(c.name, 1280, 720, c.dark ? "#1e1f24" : "white", c.dark ? "#dcdcdc" : "black", c.font,
                                  c.px, lines));
    // The segments of each line (detection may cut one at a wide gap),
    // left to right.
    std::vector<std::string> rows(lines.size());
    for (const auto& s : segs) {
      const float middle = s.bbox.y + s.bbox.h / 2;
      std::size_t at = 0;
      for (std::size_t i = 1; i < lines.size(); ++i)
        if (std::abs(static_cast<float>(lines[i].y) - middle) < std::abs(static_cast<float>(lines[at].y) - middle))
          at = i;
      rows[at] += (rows[at].empty() ? "" : " ") + s.text;
    }
    std::size_t blanks_off = 0;
    std::string got, want, off_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto blanks = [](const std::string& t) { return std::count(t.begin(), t.end(), ' '); };
      const auto off = static_cast<std::size_t>(std::abs(blanks(rows[i]) - blanks(lines[i].text)));
      blanks_off += off;
      if (off) off_lines += fmt::format("\n  \"{}\" for \"{}\"", rows[i], lines[i].text);
      got += rows[i] + "\n", want += lines[i].text + "\n";
    }
    // Of some 600 blanks a page, at most one may be lost or added (6 to 9
    // were lost); at most one character in 300 may differ (it was one in
    // 100 to 250).
    EXPECT_LE(blanks_off, 1u) << off_lines;
    EXPECT_LE(test::char_error_rate(got, want), 1.0 / 300) << got;
  }
}

TEST_F(Engine, TurnsALineThatIsUpsideDown) {
  const std::string turned = "Turned upside down here";
  // Alone, and as the one turned line of a page of upright ones, whose
  // lines the classifier turns are read as they are first.
  std::vector<TextLine> page;
  for (int i = 0; i < 10; ++i) page.push_back({20, 40 + 40 * i, fmt::format("Upright line number {} of the page", i)});
  struct Case {
    const char* name;
    int h;
    std::vector<TextLine> upright;
    std::string extra;
  } cases[] = {
      {"turned", 90, {}, "-annotate 180x180+480+32 " + test::shell_quote(turned)},
      {"turned-in-page", 520, page, "-annotate 180x180+480+450 " + test::shell_quote(turned)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = read(test::render(c.name, 800, c.h, "white", "black", kDejaVu, 24, c.upright, c.extra));
    // The line is turned back before it is read: one wrong character at most.
    std::string got;
    for (const auto& s : segs)
      if (s.bbox.y > static_cast<float>(c.h) - 90) got += (got.empty() ? "" : " ") + s.text;
    EXPECT_LE(test::char_error_rate(got, turned), 0.05) << got;
    EXPECT_EQ(segs.size(), c.upright.size() + 1) << ::testing::PrintToString(texts(segs));
    for (std::size_t i = 0; i < c.upright.size() && i < segs.size(); ++i) EXPECT_EQ(segs[i].text, c.upright[i].text);
  }
}

// Snipes as users frame them: the same text, cut to within a few pixels of
// its ink or cut loosely, on light, dark and coloured backdrops. Each reads
// exactly, as one segment: detected at the scale the side limit asks, a
// tight crop lost letters and blanks or came back in pieces.
TEST_F(Engine, SnipesReadTheSameHoweverTightlyFramed) {
  struct Look {
    const char* bg;
    const char* fg;
    const char* font;
    int points;
  };
  const Look serif16{"white", "black", kDejaVuSerif, 16}, sans32{"white", "black", kDejaVu, 32},
      button{"#1a73e8", "white", kDejaVu, 18}, bar{"#202124", "#e8eaed", kDejaVuSerif, 16},
      sans16{"white", "black", kDejaVu, 16}, serif12{"white", "black", kDejaVuSerif, 12},
      serif24{"white", "black", kDejaVuSerif, 24}, serif32{"white", "black", kDejaVuSerif, 32},
      tinted12{"#1a73e8", "white", kDejaVuSerif, 12}, sans9{"white", "black", kDejaVu, 9},
      mono20{"white", "black", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 20};
  const char* parc = "Il fait beau aujourd hui et nous allons au parc.";
  const char* sill = "She had been sitting on the windowsill all afternoon";
  struct Case {
    const char* name;
    int w, h;
    Look look;
    TextLine line;
    const char* framing;  // ImageMagick's, after the text is drawn
  } cases[] = {
      {"serif-loose", 640, 160, serif16, {10, 90, parc}, ""},
      {"serif-tight", 640, 160, serif16, {10, 90, parc}, "-crop 640x28+0+68 +repage"},
      {"large-tight", 480, 45, sans32, {8, 35, "Hello world from the screen"}, ""},
      {"button", 360, 40, button, {20, 27, "Tap here to restore purchases"}, ""},
      {"dark-bar",
       420,
       60,
       bar,
       {14, 34, "Your changes have been saved."},
       "-trim +repage -bordercolor '#202124' -border 2"},
      // Blanks between words went first.
      {"sans-to-the-ink", 640, 60, sans16, {10, 34, sill}, "-trim +repage"},
      {"serif-12", 900, 60, serif12, {10, 36, sill}, "-trim +repage"},
      {"serif-24", 900, 60, serif24, {10, 40, sill}, "-trim +repage"},
      {"serif-32", 1000, 80, serif32, {10, 50, sill}, "-trim +repage"},
      {"serif-tinted", 900, 60, tinted12, {10, 36, "Drink more water and rest for a while"}, "-trim +repage"},
      // Dragged exactly around the ink, and with 1 px of room.
      {"tiny-9-exact", 300, 40, sans9, {10, 25, "Tiny"}, "-trim +repage"},
      {"tiny-9-room", 300, 40, sans9, {10, 25, "Tiny"}, "-trim +repage -bordercolor white -border 1"},
      {"jump-20-exact", 600, 60, mono20, {10, 40, "vexing jump quick"}, "-trim +repage"},
      {"jump-20-room", 600, 60, mono20, {10, 40, "vexing jump quick"}, "-trim +repage -bordercolor white -border 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segs =
        read(test::render(c.name, c.w, c.h, c.look.bg, c.look.fg, c.look.font, c.look.points, {c.line}, c.framing));
    EXPECT_EQ(segs.size(), 1u) << ::testing::PrintToString(texts(segs));
    if (!segs.empty()) {
      EXPECT_EQ(segs[0].text, c.line.text);
    }
  }
}

TEST_F(Engine, EdgeStrokesAreNotRead) {
  // A box's border, a window's frame or a separator at the end of a line
  // crop was read as a letter: "IWhite text on blue background herel"
  // from a zone around a bordered label or a snipe with 5 px of margin, a
  // leading "[" from a snipe that took in a window's frame.
  const std::string label = "White text on blue background here", window = "Window contents start right here";
  auto bordered = [](int pad, int border, const char* colour, const std::string& around) {
    return fmt::format("-trim +repage -bordercolor '#1a73e8' -border {} -bordercolor '{}' -border {} {}", pad, colour,
                       border, around);
  };
  auto framed = [](int pad, const char* colour, int width, const char* sides) {
    return fmt::format("-trim +repage -bordercolor '#f3f3f3' -border {} -background '{}' {}", pad, colour,
                       std::string(sides) == "both"
                           ? fmt::format("-gravity west -splice {0}x0 -gravity east -splice {0}x0", width)
                           : fmt::format("-gravity west -splice {}x0", width));
  };
  const std::string zone = "-bordercolor '#f3f3f3' -border 20", snipe = "-bordercolor '#f3f3f3' -border 5";
  struct Case {
    const char* name;
    bool on_blue;
    int points;
    std::string framing;
  } cases[] = {
      {"label-zone", true, 24, bordered(2, 1, "#0b4aa8", zone)},
      {"label-snipe", true, 24, bordered(2, 1, "#0b4aa8", snipe)},
      {"label-zone-18", true, 18, bordered(2, 2, "#0b4aa8", zone)},
      {"label-snipe-18", true, 18, bordered(2, 2, "#0b4aa8", snipe)},
      {"label-white-border", true, 18, bordered(4, 1, "white", zone)},
      {"label-on-screen", true, 18,
       bordered(2, 2, "#0b4aa8", "-background '#f3f3f3' -gravity center -extent 1920x1080")},
      {"frame-left", false, 16, framed(3, "#555555", 1, "left")},
      {"frame-left-thick", false, 16, framed(4, "#333333", 2, "left")},
      {"frames-both-sides", false, 14, framed(2, "#444444", 2, "both")},
      // A first letter as tall as a snipe cut to the ink stays.
      {"tall-first-letter", false, 16, "-trim +repage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.name) == "tall-first-letter" ? "limited time left"
                             : c.on_blue                                ? label
                                                                        : window;
    const auto segs = read(test::render(c.name, 600, 60, c.on_blue ? "#1a73e8" : "#f3f3f3",
                                        c.on_blue ? "white" : "black", kDejaVu, c.points, {{10, 40, text}}, c.framing));
    ASSERT_EQ(segs.size(), 1u) << ::testing::PrintToString(texts(segs));
    EXPECT_EQ(segs[0].text, text);
  }
}

TEST_F(Engine, WindowBordersBesideTheTextAreNotRead) {
  // A window's border that runs the whole height of a zone, a snipe or a
  // screen, 1 to 3 px from the lines' first or last letters, was read as
  // one: "IPlease call Dr. Smith", "heating systeml", "system and |". Each
  // picture reads as the same picture without the border; the controls'
  // own first and last letters ("l", "I", "|") stay.
  const char* mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  const std::vector<std::string> prose = {"Please call Dr. Smith before noon", "the heating system works well",
                                          "and the water is hot again"};
  const std::vector<std::string> controls = {"look at the third line |", "I think it will rain later",
                                             "lots of small things left"};
  struct Case {
    const char* name;
    const char* side;  // "left", "right" or "both"
    const char* colour;
    int width, gap;
    const char* font;
    bool at_edge;  // the border is the picture's first (or last) column
    bool control;
  } cases[] = {
      {"light-1-left-sans", "left", "#d0d0d0", 1, 1, kDejaVu, false, false},
      {"light-4-left-serif", "left", "#d0d0d0", 4, 3, kDejaVuSerif, false, false},
      {"light-1-right-mono", "right", "#d0d0d0", 1, 2, mono, false, false},
      {"light-4-right-sans", "right", "#d0d0d0", 4, 1, kDejaVu, false, false},
      {"light-1-both-serif", "both", "#d0d0d0", 1, 3, kDejaVuSerif, false, false},
      {"light-4-both-mono", "both", "#d0d0d0", 4, 2, mono, false, false},
      {"light-1-edge-mono", "left", "#d0d0d0", 1, 1, mono, true, false},
      {"light-4-edge-sans", "both", "#d0d0d0", 4, 2, kDejaVu, true, false},
      {"dark-1-left-sans", "left", "#333333", 1, 2, kDejaVu, false, false},
      {"dark-4-right-serif", "right", "#333333", 4, 3, kDejaVuSerif, false, false},
      {"mid-1-both-mono", "both", "#a0a0a0", 1, 1, mono, false, false},
      {"control-light-1-both-sans", "both", "#d0d0d0", 1, 2, kDejaVu, false, true},
      {"control-light-4-both-serif", "both", "#d0d0d0", 4, 3, kDejaVuSerif, false, true},
      {"control-dark-1-both-mono", "both", "#333333", 1, 1, mono, false, true},
  };
  // The lines to the ink, `gap` px of white each side, the border at the
  // sides named, then 10 px of white beside it unless it is the edge.
  auto framing = [](const Case& c, const char* colour) {
    const std::string side = c.side;
    std::string f = fmt::format("-trim +repage -bordercolor white -border {}x14 -background '{}'", c.gap, colour);
    if (side != "right") f += fmt::format(" -gravity west -splice {}x0", c.width);
    if (side != "left") f += fmt::format(" -gravity east -splice {}x0", c.width);
    f += " -background white";
    if (!c.at_edge) f += " -gravity west -splice 10x0 -gravity east -splice 10x0";
    return f;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& text = c.control ? controls : prose;
    std::vector<TextLine> lines;
    for (std::size_t i = 0; i < text.size(); ++i) lines.push_back({10, 30 + 26 * static_cast<int>(i), text[i]});
    const auto plain = texts(read(test::render(std::string(c.name) + "-plain", 700, 110, "white", "black", c.font, 16,
                                               lines, framing(c, "white"))));
    const auto bordered =
        texts(read(test::render(c.name, 700, 110, "white", "black", c.font, 16, lines, framing(c, c.colour))));
    EXPECT_EQ(bordered, plain);
    if (c.control) {
      EXPECT_EQ(plain, text) << "the control itself misreads";
    }
  }
  // One-line windows with a 1 px frame the picture's whole height, sniped
  // past it: a black frame made every row of the picture ink, the text
  // was read scaled as if it were the picture's height ("Prin total",
  // "Chapter", "[eft righ"); a grey one with little room above and
  // below was read as a "[" or "I". The real "l", "I" and "|" at the
  // line's ends stay.
  struct Window {
    const char* text;
    int points, past;
    const char* colour;
  } windows[] = {
      {"Print total", 16, 2, "black"},       {"Print total", 16, 15, "black"},
      {"Chapter II", 9, 2, "black"},         {"Chapter II", 9, 15, "black"},
      {"Chapter II", 16, 15, "black"},       {"Chapter II", 32, 15, "#d0d0d0"},
      {"left | right |", 9, 2, "black"},     {"left | right |", 9, 15, "black"},
      {"left | right |", 16, 15, "black"},   {"left | right |", 20, 15, "#d0d0d0"},
      {"left | right |", 32, 15, "#d0d0d0"}, {"left | right |", 32, 15, "black"},
      {"left | right |", 32, 2, "#d0d0d0"},
  };
  for (const auto& w : windows) {
    const std::string name = fmt::format("window-{}-{}-{}-{}", w.text[0], w.points, w.past,
                                         w.colour[1] == 'd' ? "grey" : "black");
    SCOPED_TRACE(name + " " + w.text);
    const std::string around = fmt::format(
        "-trim +repage -bordercolor white -border 3x{} -background '{}' -gravity west -splice 1x0 -gravity east "
        "-splice 1x0 -background white -gravity west -splice {}x0 -gravity east -splice {}x0",
        w.points / 2 + 4, w.colour, w.past, w.past);
    EXPECT_EQ(texts(read(test::render(name, 900, 100, "white", "black", kDejaVu, w.points, {{10, 60, w.text}},
                                      around))),
              std::vector<std::string>{w.text});
  }
}

TEST_F(Engine, WindowsSnipedPastTheirFramesReadOnlyTheirText) {
  // A window (its text, a few px of padding, a 1 px frame on all four
  // sides) sniped 2 or 15 px past the frame on every side, on a white or a
  // blue desktop, at 9 to 32 px. A grey frame was read as "[", "|" or a
  // last "l" wherever the window's frame ended above or below the line
  // before the picture did; a frame the crop drew into two columns of its
  // own (a box starting between pixels or a pixel off level) was not seen;
  // the top and bottom edges of a box a pixel off level joined the frame
  // to the text, and the whole line was cut away; detection ended a line
  // before a last "|" beside the frame, and it was lost. The real first
  // "l" and "I", the last "I" and "|" stay.
  const char *kBlack = "black", *kGrey = "#d0d0d0", *kWhite = "white", *kBlue = "#3c6e9e", *kDarkGrey = "#808080";
  struct Window {
    const char* text;
    int points;
    const char *frame, *desktop;
    int past, padding;
  } windows[] = {
      // A black frame made every row of the window ink: the window's height
      // was taken for the line's and the text read scaled too small.
      {"Chapter II", 12, kBlack, kWhite, 15, 8}, {"Chapter II", 16, kBlack, kWhite, 15, 8},
      {"Chapter II", 24, kBlack, kWhite, 8, 3}, {"Illinois will", 16, kBlack, kWhite, 15, 8},
      {"Illinois will", 20, kBlack, kWhite, 8, 3}, {"left | right |", 32, kBlack, kWhite, 15, 3},
      {"Print total", 9, kBlack, kWhite, 15, 3},     {"Print total", 9, kBlack, kWhite, 2, 3},
      {"Print total", 9, kGrey, kWhite, 15, 3},      {"Print total", 9, kGrey, kWhite, 2, 3},
      {"Print total", 12, kBlack, kWhite, 15, 3},    {"Print total", 12, kBlack, kWhite, 2, 3},
      {"Print total", 12, kGrey, kWhite, 15, 3},     {"Print total", 12, kGrey, kWhite, 2, 3},
      {"Print total", 16, kBlack, kWhite, 15, 3},    {"Print total", 16, kBlack, kWhite, 2, 3},
      {"Print total", 16, kGrey, kWhite, 15, 3},     {"Print total", 16, kGrey, kWhite, 2, 3},
      {"Print total", 20, kBlack, kWhite, 15, 3},    {"Print total", 20, kBlack, kWhite, 2, 3},
      {"Print total", 20, kGrey, kWhite, 15, 3},     {"Print total", 20, kGrey, kWhite, 2, 3},
      {"Print total", 24, kBlack, kWhite, 15, 3},    {"Print total", 24, kBlack, kWhite, 2, 3},
      {"Print total", 24, kGrey, kWhite, 15, 3},     {"Print total", 24, kGrey, kWhite, 2, 3},
      {"Print total", 32, kBlack, kWhite, 15, 3},    {"Print total", 32, kBlack, kWhite, 2, 3},
      {"Print total", 32, kGrey, kWhite, 15, 8},     {"Print total", 32, kGrey, kWhite, 2, 3},
      {"Chapter II", 9, kBlack, kWhite, 15, 3},      {"Chapter II", 9, kBlack, kWhite, 2, 3},
      {"Chapter II", 9, kGrey, kWhite, 15, 3},       {"Chapter II", 9, kGrey, kWhite, 2, 3},
      {"Chapter II", 12, kBlack, kWhite, 15, 3},     {"Chapter II", 12, kBlack, kWhite, 2, 8},
      {"Chapter II", 12, kGrey, kWhite, 15, 3},      {"Chapter II", 12, kGrey, kWhite, 2, 3},
      {"Chapter II", 16, kBlack, kBlue, 15, 8},      {"Chapter II", 16, kBlack, kWhite, 2, 3},
      {"Chapter II", 16, kGrey, kWhite, 15, 3},      {"Chapter II", 16, kGrey, kBlue, 2, 8},
      {"Chapter II", 20, kBlack, kWhite, 15, 8},     {"Chapter II", 20, kBlack, kWhite, 2, 3},
      {"Chapter II", 20, kGrey, kWhite, 15, 3},      {"Chapter II", 20, kGrey, kWhite, 2, 3},
      {"Chapter II", 24, kBlack, kWhite, 15, 3},     {"Chapter II", 24, kBlack, kWhite, 2, 3},
      {"Chapter II", 24, kGrey, kWhite, 15, 3},      {"Chapter II", 24, kGrey, kWhite, 2, 3},
      {"Chapter II", 32, kBlack, kWhite, 15, 3},     {"Chapter II", 32, kBlack, kWhite, 2, 3},
      {"Chapter II", 32, kGrey, kWhite, 15, 3},      {"Chapter II", 32, kGrey, kWhite, 2, 3},
      {"left | right |", 9, kBlack, kWhite, 15, 3},  {"left | right |", 9, kBlack, kWhite, 2, 8},
      {"left | right |", 9, kGrey, kWhite, 15, 3},   {"left | right |", 9, kGrey, kWhite, 2, 3},
      {"left | right |", 12, kBlack, kWhite, 15, 3}, {"left | right |", 12, kBlack, kWhite, 2, 3},
      {"left | right |", 12, kGrey, kWhite, 15, 3},  {"left | right |", 12, kGrey, kWhite, 2, 8},
      {"left | right |", 16, kBlack, kWhite, 15, 3}, {"left | right |", 16, kBlack, kWhite, 2, 3},
      {"left | right |", 16, kGrey, kWhite, 15, 3},  {"left | right |", 16, kGrey, kWhite, 2, 3},
      {"left | right |", 20, kBlack, kWhite, 15, 3}, {"left | right |", 20, kBlack, kWhite, 2, 3},
      {"left | right |", 20, kGrey, kWhite, 15, 8},  {"left | right |", 20, kGrey, kWhite, 2, 3},
      {"left | right |", 24, kBlack, kWhite, 15, 3}, {"left | right |", 24, kBlack, kWhite, 2, 3},
      {"left | right |", 24, kGrey, kWhite, 15, 3},  {"left | right |", 24, kGrey, kWhite, 2, 3},
      {"left | right |", 32, kBlack, kWhite, 15, 8}, {"left | right |", 32, kBlack, kBlue, 2, 8},
      {"left | right |", 32, kGrey, kWhite, 15, 3},  {"left | right |", 32, kGrey, kWhite, 2, 3},
      // The last "|" a word's blank past the detected line, 3 px from the frame.
      {"left | right |", 32, kBlack, kDarkGrey, 8, 3}, {"left | right |", 32, kBlack, kDarkGrey, 2, 3},
      {"left | right |", 24, kBlack, kBlue, 8, 3},
  };
  for (const auto& w : windows) {
    const std::string name =
        fmt::format("framed-{}-{}-{}-{}-{}-{}", w.text[0], w.points, w.frame[0] == '#' ? "grey" : "black",
                    w.desktop == kWhite ? "white" : w.desktop + 1, w.past, w.padding);
    SCOPED_TRACE(name + " " + w.text);
    const std::string around = fmt::format(
        "-trim +repage -bordercolor white -border {}x{} -bordercolor '{}' -border 1 -bordercolor '{}' -border {}",
        w.padding, w.points / 2 + 4, w.frame, w.desktop, w.past);
    EXPECT_EQ(
        texts(read(test::render(name, 900, 100, "white", "black", kDejaVu, w.points, {{10, 60, w.text}}, around))),
        std::vector<std::string>{w.text});
  }
}

TEST_F(Engine, ReadsAThinStrip) {
  // 640 x 26 is below the minimum side: scaled up, padded, detected; the
  // letters are read exactly, one blank may go missing.
  auto segs = read(
      test::render("strip", 640, 26, "white", "black", kDejaVu, 18, {{6, 19, "A thin strip of text in a toolbar"}}));
  ASSERT_EQ(segs.size(), 1u);
  std::string letters;
  for (char ch : segs[0].text)
    if (ch != ' ') letters += ch;
  EXPECT_EQ(letters, "Athinstripoftextinatoolbar");
  EXPECT_LE(test::char_error_rate(segs[0].text, "A thin strip of text in a toolbar"), 0.035) << segs[0].text;
  // The box comes back in the strip's own coordinates.
  EXPECT_GE(segs[0].bbox.y, 0);
  EXPECT_LE(segs[0].bbox.y + segs[0].bbox.h, 26);
}

TEST_F(Engine, ReadsPicturesBeyondItsSideLimitInPlace) {
  // Scaled to the longest side detection reads before anything is copied:
  // a strip thin enough to be framed as a snipe, and a wide screen. Read
  // from a capture's RGBA pixels in place, they give what their RGB copy
  // gives (looked at for the strip, the cheaper), boxes in the picture's
  // own pixels.
  struct Case {
    const char* name;
    int w, h, points;
    TextLine line;
    bool compare;
  } cases[] = {
      {"strip", 4800, 140, 64, {150, 100, "A strip wider than detection reads"}, true},
      {"wide", 5000, 760, 110, {2000, 420, "Two displays side by side"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = test::render(c.name, c.w, c.h, "white", "black", kDejaVu, c.points, {c.line});
    ASSERT_TRUE(png) << png.error().text;
    auto img = test::read_png(*png);
    ASSERT_TRUE(img) << img.error().text;
    std::lock_guard lock(engine_->lock);
    auto in_place = engine_->pipeline->run(ocr::PixelView(c.w, c.h, 4, img->rgba.data(), img->rgba.size()));
    ASSERT_TRUE(in_place) << in_place.error().text;
    if (c.compare) {
      ocr::RgbImage rgb{c.w, c.h, {}};
      rgb.rgb.reserve(img->rgba.size() / 4 * 3);
      for (std::size_t i = 0; i < img->rgba.size(); i += 4)
        rgb.rgb.insert(rgb.rgb.end(), {img->rgba[i], img->rgba[i + 1], img->rgba[i + 2]});
      auto copied = engine_->pipeline->run(rgb);
      ASSERT_TRUE(copied) << copied.error().text;
      ASSERT_EQ(in_place->lines.size(), copied->lines.size());
      for (std::size_t i = 0; i < copied->lines.size(); ++i) {
        EXPECT_EQ(in_place->lines[i].text, copied->lines[i].text);
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(in_place->lines[i].corners[k].x, copied->lines[i].corners[k].x);
          EXPECT_EQ(in_place->lines[i].corners[k].y, copied->lines[i].corners[k].y);
        }
      }
    }
    // Detection may cut the line at a wide blank: its pieces together.
    auto segs = filter_engine_lines(std::move(in_place->lines));
    ASSERT_FALSE(segs.empty());
    std::string got;
    float left = segs[0].bbox.x, top = segs[0].bbox.y, right = left, bottom = top;
    for (const auto& s : segs) {
      got += (got.empty() ? "" : " ") + s.text;
      left = std::min(left, s.bbox.x), top = std::min(top, s.bbox.y);
      right = std::max(right, s.bbox.x + s.bbox.w), bottom = std::max(bottom, s.bbox.y + s.bbox.h);
    }
    EXPECT_LE(test::char_error_rate(got, c.line.text), 0.1) << got;
    EXPECT_NEAR(left, c.line.x, c.points * 0.5);
    EXPECT_LT(top, c.line.y);
    EXPECT_GT(bottom, c.line.y - c.points * 0.2);
    EXPECT_LE(right, c.w);
  }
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
  ocr::RgbImage blank{400, 80, std::vector<std::uint8_t>(400 * 80 * 3, 255)};
  auto run = engine_->pipeline->run(blank);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_TRUE(run->lines.empty());
  EXPECT_GT(run->timings.total_ms, 0);

  auto empty = engine_->pipeline->run(ocr::RgbImage{0, 0, {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->lines.empty());

  auto tiny = engine_->pipeline->run(ocr::RgbImage{1, 1, {0, 0, 0}});
  ASSERT_TRUE(tiny.has_value()) << tiny.error().text;

  auto wrong = engine_->pipeline->run(ocr::RgbImage{10, 10, std::vector<std::uint8_t>(7)});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "image: the pixel buffer does not match the size");
}

TEST_F(Engine, ClassCountComesFromTheModel) {
  // 6,623 dictionary entries, the blank and a space: 6,625 classes.
  EXPECT_EQ(engine_->pipeline->class_count(), 6624u);
}

// Long lines: a second pipeline that reads every line whole shows what the
// pieces change.
class LongLines : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    const auto& whole = whole_pipeline(engine_->pipeline->config());
    ASSERT_TRUE(whole.has_value()) << whole.error().text;
    whole_ = whole->get();
  }

  // Built once per process, as the shared engine is.
  static const Result<std::unique_ptr<ocr::Pipeline>>& whole_pipeline(const ocr::EngineConfig& base) {
    static const Result<std::unique_ptr<ocr::Pipeline>> whole = [&]() -> Result<std::unique_ptr<ocr::Pipeline>> {
      static auto runtime = ocr::load_ort_runtime(test::ocr_library(), ocr::ort_platform().library_sha256);
      if (!runtime) return fail(runtime.error());
      auto cfg = base;
      cfg.rec_split_ratio = 0;
      auto p = ocr::Pipeline::create(*runtime, cfg);
      if (!p) return fail(p.error().cause);
      return std::move(*p);
    }();
    return whole;
  }

  std::vector<OcrSegment> read_whole(const Result<std::filesystem::path>& png) {
    auto img = test::read_png(png.value());
    ocr::RgbImage rgb{static_cast<int>(img->width), static_cast<int>(img->height), {}};
    for (std::size_t i = 0; i < img->rgba.size(); i += 4)
      rgb.rgb.insert(rgb.rgb.end(), {img->rgba[i], img->rgba[i + 1], img->rgba[i + 2]});
    auto run = whole_->run(rgb);
    EXPECT_TRUE(run.has_value());
    return run ? filter_engine_lines(std::move(run->lines)) : std::vector<OcrSegment>{};
  }

  ocr::Pipeline* whole_ = nullptr;
};

std::string joined(const std::vector<OcrSegment>& segs) {
  std::string all;
  for (const auto& s : segs) all += (all.empty() ? "" : "\n") + std::string(utf8::trim(s.text));
  return all;
}

TEST_F(LongLines, ScreenWideLinesReadRightInPieces) {
  // Lines 1,800 px wide at 16 pt: read whole, the model runs letters and
  // words together ("halflled", "thebll").
  const std::vector<std::string> want = {
      "The lecture hall filled up quickly as the bell rang, and the late arrivals had to stand along the back wall "
      "with "
      "their coats still buttoned. She had been",
      "sitting on the windowsill all afternoon, reading old newsletters from the collection that the library committee "
      "kept in three grey boxes, and nobody",
      "expected the committee to approve the budget before the holidays, yet the proposal passed with eleven votes in "
      "favour and only two against them."};
  struct Case {
    const char* name;
    const char* font;
    const char* bg;
    const char* fg;
  } cases[] = {{"sans light", kDejaVu, "white", "black"},
               {"serif light", kDejaVuSerif, "white", "black"},
               {"serif dark", kDejaVuSerif, "#1e1f24", "#dcdcdc"}};
  std::string all;
  for (const auto& w : want) all += (all.empty() ? "" : "\n") + w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As tall as a screen's shorter side, so that it is detected as a
    // screen is (a strip is read at its text's scale, and reads whole).
    const auto png = test::render(std::string("long-") + c.name, 1920, 740, c.bg, c.fg, c.font, 16,
                                  {{40, 30, want[0]}, {40, 60, want[1]}, {40, 90, want[2]}});
    const auto split = read(png), whole = read_whole(png);
    ASSERT_EQ(split.size(), want.size()) << joined(split);
    ASSERT_GT(split[0].bbox.w / split[0].bbox.h, 12 * 1.7f);  // wide enough to be cut
    const double split_cer = test::char_error_rate(joined(split), all),
                 whole_cer = test::char_error_rate(joined(whole), all);
    // At most one character in eighty wrong (it was two to three in a
    // hundred read whole), and at most half the whole line's errors.
    EXPECT_LE(split_cer, 0.0125) << joined(split);
    EXPECT_LT(split_cer, whole_cer / 2) << joined(whole);
  }
}

TEST_F(LongLines, SeamsNeitherLoseNorDoubleCharacters) {
  // Text large enough that every piece reads it exactly, in lines of
  // several lengths so the seams fall in different places; many doubled
  // letters, and one line with no word gap to cut at.
  const std::vector<std::string> want = {"Committee members will address all the bottles by the windowsill tomorrow",
                                         "Successful bookkeeping needs three little coffee mugs and all the ballots",
                                         "Mississippi balloons fell off the tall hill as the bell rang all afternoon",
                                         "Bookkeepers-and-committees-will-settle-all-the-small-accounts-tonight"};
  std::vector<TextLine> lines;
  for (std::size_t i = 0; i < want.size(); ++i) lines.push_back({30, 50 + 70 * static_cast<int>(i), want[i]});
  const auto png = test::render("seams", 1920, 320, "white", "black", kDejaVu, 34, lines);
  const auto segs = read(png);
  ASSERT_EQ(segs.size(), want.size()) << joined(segs);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_GT(segs[i].bbox.w / segs[i].bbox.h, 12 * 1.7f);
    // Every letter once: a seam that lost or doubled one would show here;
    // a blank the model itself drops between words is allowed once a line.
    auto letters = [](std::string t) {
      std::erase(t, ' ');
      return t;
    };
    EXPECT_EQ(letters(segs[i].text), letters(want[i])) << segs[i].text;
    EXPECT_LE(test::edit_distance(segs[i].text, want[i]), 1u) << segs[i].text;
  }
}

TEST_F(LongLines, ParagraphEndOfMiddleLengthReadsRight) {
  // A paragraph's last line of some 550 px at 14 pt, too long to go
  // through whole, under a full line set close above it: read with the
  // margin of its box's height, its letters got too few of the model's
  // output steps and blanks were lost ("viewofthe").
  const std::vector<std::string> want = {
      "The village at the far end of the lake offered coffee, apple pastries and a splendid view",
      "and a splendid view of the hills, so nobody complained about the delay for very long."};
  const auto png = test::render("paragraph-end", 700, 70, "white", "black",
                                "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf", 14,
                                {{40, 30, want[0]}, {40, 50, want[1]}});
  const auto segs = read(png);
  ASSERT_EQ(segs.size(), want.size()) << joined(segs);
  EXPECT_GT(segs[1].bbox.w / segs[1].bbox.h, 12 * 1.7f);  // read in pieces
  EXPECT_LE(test::edit_distance(std::string(utf8::trim(segs[1].text)), want[1]), 1u) << segs[1].text;
}

TEST_F(LongLines, ShortLinesAreReadAsBefore) {
  // Lines up to twelve times their crop's height go through whole: the
  // same texts and scores as a pipeline that never cuts.
  const std::vector<TextLine> lines = {
      {30, 40, "Download options saved"}, {30, 80, "Paste document 632"}, {30, 120, "Recent changes were saved"}};
  for (const auto* font : {kDejaVu, kDejaVuSerif}) {
    const auto png = test::render("short", 400, 140, "white", "black", font, 16, lines);
    const auto split = read(png), whole = read_whole(png);
    ASSERT_EQ(split.size(), lines.size());
    ASSERT_EQ(whole.size(), lines.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
      EXPECT_LT(split[i].bbox.w / split[i].bbox.h, 12 * 1.7f);
      EXPECT_EQ(split[i].text, whole[i].text);
      EXPECT_EQ(split[i].confidence, whole[i].confidence);
    }
  }
}

TEST(EngineBuild, FailuresNameTheStage) {
  auto runtime = ocr::load_ort_runtime(test::ocr_library(), ocr::ort_platform().library_sha256);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().text;
  const auto dir = test::ocr_model_dir();
  const auto tmp = test::render_dir();
  { std::ofstream(tmp / "short_dict.txt") << "a\nb\nc"; }
  struct Case {
    ocr::EngineConfig config;
    const char* message;
  } cases[] = {
      {ocr::engine_config(tmp / "missing.onnx", dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", dir / "ppocr_keys_v1.txt"),
       "failed to initialize detection stage"},
      {ocr::engine_config(dir / "ch_PP-OCRv4_det_infer.onnx", tmp / "short_dict.txt",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", dir / "ppocr_keys_v1.txt"),
       "failed to initialize classification stage"},
      {ocr::engine_config(dir / "ch_PP-OCRv4_det_infer.onnx", dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", tmp / "short_dict.txt"),
       "failed to initialize recognition stage"},
      {ocr::engine_config(dir / "ch_PP-OCRv4_det_infer.onnx", dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          dir / "ch_PP-OCRv4_rec_infer.onnx", tmp / "missing.txt"),
       "failed to initialize recognition stage"},
  };
  std::vector<std::string> causes;
  for (const auto& c : cases) {
    auto p = ocr::Pipeline::create(*runtime, c.config);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, c.message) << p.error().cause;
    causes.push_back(p.error().cause);
  }
  // The dictionary that does not fit says so.
  EXPECT_NE(causes[2].find("6625 classes"), std::string::npos) << causes[2];

  ocr::EngineConfig bad = cases[0].config;
  bad.rec_batch = 0;
  EXPECT_EQ(ocr::Pipeline::create(*runtime, bad).error().message, "invalid OCR config");
}

TEST(EngineBuild, FromAFolderWithoutModels) {
  auto e = build_ocr_engine_from(ocr::linked_engine_entry(), test::ocr_library(), test::render_dir() / "nothing-here");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text.rfind("engine init: ", 0), 0u) << e.error().text;
}

// A file of the bundle that is no file (linked to /dev/zero): the error
// names that file and what is wrong with it, never another bundle's
// download.
TEST(EngineBuild, AModelFileThatIsNoFileIsNamedWithWhatIsWrong) {
  const auto& files = ocr::kBundlePpocrV4Mobile.files;
  struct Case {
    std::size_t file;
    const char* stage;
  } cases[] = {{0, "detection"}, {1, "classification"}, {2, "recognition"}, {3, "recognition"}};
  for (const auto& c : cases) {
    const std::string name(files[c.file].file_name);
    SCOPED_TRACE(name);
    const auto folder = test::render_dir() / ("linked-" + std::to_string(c.file));
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto link = folder / std::string(files[i].file_name);
      std::filesystem::remove(link);
      std::filesystem::create_symlink(i == c.file ? std::filesystem::path("/dev/zero")
                                                  : test::ocr_model_dir() / std::string(files[i].file_name),
                                      link);
    }
    auto e = build_ocr_engine_from(ocr::linked_engine_entry(), test::ocr_library(), folder);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text, fmt::format("engine init: failed to initialize {} stage: {}: not a regular file", c.stage,
                                     (folder / name).string()));
  }
}

TEST(EngineBuild, ARunTimeThatFailsItsDigestSaysSo) {
  const auto other = test::render_dir() / "not-the-run-time.so";
  { std::ofstream(other) << "not the known library"; }
  auto e = build_ocr_engine_from(ocr::linked_engine_entry(), other, test::ocr_model_dir());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(
      e.error().text.rfind("engine init: failed to initialize detection stage: ONNX Runtime dylib digest mismatch: ", 0), 0u)
      << e.error().text;
}

}  // namespace
}  // namespace qarn
