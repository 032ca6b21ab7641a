#include "ocr/engine/line_split.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qarn::ocr {
namespace {

// Columns of a crop: '#' ink, '.' blank.
std::vector<bool> columns(const std::string& pattern) {
  std::vector<bool> blank;
  for (char c : pattern) blank.push_back(c == '.');
  return blank;
}

// Words of 4-9 letters of 8 columns, one blank column between letters and
// four between words: a line of text as blank columns see it.
std::string line_of(int words) {
  std::string s = "....";
  for (int w = 0; w < words; ++w) {
    for (int l = 0; l < 4 + w % 6; ++l) s += "########.";
    s += "...";
  }
  return s;
}

TEST(LinePlan, PiecesCoverTheCropOverlapAndCutAtGaps) {
  struct Case {
    const char* name;
    std::string pattern;
    int height;
  } cases[] = {
      {"words", line_of(40), 32},
      {"one long word", "...." + std::string(3000, '#') + "....", 32},
      {"letters without word gaps",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "#########.";
         return s;
       }(),
       30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blank = columns(c.pattern);
    const int w = static_cast<int>(blank.size()), limit = 12 * c.height;
    const LinePlan plan = plan_line_pieces(blank, c.height, 12.0f, 2.0f);
    ASSERT_GE(plan.pieces.size(), 2u);
    ASSERT_EQ(plan.seams.size(), plan.pieces.size() - 1);
    EXPECT_EQ(plan.pieces.front().begin, 0);
    EXPECT_EQ(plan.pieces.back().end, w);
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
      const auto& p = plan.pieces[i];
      EXPECT_LT(p.begin, p.end);
      // At most the limit, but for a quarter of the overlap's slack to
      // reach a blank column.
      EXPECT_LE(p.end - p.begin, limit + c.height / 2) << i;
      if (i == 0) continue;
      const auto& prev = plan.pieces[i - 1];
      const float seam = plan.seams[i - 1];
      // The seam lies inside the overlap, with room on both sides.
      EXPECT_GT(prev.end, p.begin) << i;
      EXPECT_GE(seam - static_cast<float>(p.begin), c.height / 2.0f) << i;
      EXPECT_GE(static_cast<float>(prev.end) - seam, c.height / 2.0f) << i;
    }
  }
  // With word gaps, every seam is in one (the widest gap is four columns)
  // and every inner edge at a blank column.
  const auto blank = columns(line_of(40));
  const LinePlan plan = plan_line_pieces(blank, 32, 12.0f, 2.0f);
  for (const float seam : plan.seams) {
    const auto at = static_cast<std::size_t>(seam);
    EXPECT_TRUE(blank[at] && blank[at - 1] && blank[at + 1]) << seam;
  }
  for (std::size_t i = 1; i < plan.pieces.size(); ++i) {
    EXPECT_TRUE(blank[static_cast<std::size_t>(plan.pieces[i].begin)]) << i;
    EXPECT_TRUE(blank[static_cast<std::size_t>(plan.pieces[i - 1].end - 1)]) << i;
  }
}

TEST(LinePlan, ShortCropsAndOffSwitchKeepOnePiece) {
  const auto blank = columns(line_of(10));
  const int w = static_cast<int>(blank.size());
  for (const float ratio : {0.0f, -1.0f, static_cast<float>(w) / 32.0f, 1e9f, NAN}) {
    const LinePlan plan = plan_line_pieces(blank, 32, ratio, 2.0f);
    ASSERT_EQ(plan.pieces.size(), 1u) << ratio;
    EXPECT_EQ(plan.pieces[0].begin, 0);
    EXPECT_EQ(plan.pieces[0].end, w);
    EXPECT_TRUE(plan.seams.empty());
  }
  EXPECT_EQ(plan_line_pieces({}, 32, 12.0f, 2.0f).pieces.size(), 1u);
  EXPECT_EQ(plan_line_pieces(blank, 0, 12.0f, 2.0f).pieces.size(), 1u);
}

// A reading of `text` whose characters sit `pitch` columns apart from x0.
std::vector<ReadChar> read(const std::string& text, float x0, float pitch, float prob = 0.9f) {
  std::vector<ReadChar> out;
  for (std::size_t i = 0; i < text.size(); ++i)
    out.push_back({std::string(1, text[i]), x0 + pitch * static_cast<float>(i), prob});
  return out;
}

// Only the characters within [lo, hi] columns of a reading.
std::vector<ReadChar> within(std::vector<ReadChar> r, float lo, float hi) {
  std::erase_if(r, [&](const ReadChar& c) { return c.x < lo || c.x > hi; });
  return r;
}

TEST(JoinPieces, SeamsNeitherLoseNorDoubleCharacters) {
  // Pieces of one line read at pitch 10 (character i at 5 + 10 i):
  // piece 0 is columns [0, 120), piece 1 [60, 360), joined at 90 inside
  // the overlap [60, 120), between the two letters of "ll".
  const LinePlan plan{{{0, 120}, {60, 360}}, {90.0f}};
  const std::string line = "windowsill all afternoon reading";
  const auto truth = read(line, 5, 10);
  struct Case {
    const char* name;
    std::vector<ReadChar> a, b;
    std::string want;
  } cases[] = {
      // Both read the overlap alike.
      {"alike", within(truth, 0, 120), within(truth, 60, 360), line},
      // The pieces place the same letters a few columns apart.
      {"shifted", within(read(line, 8, 10), 0, 120), within(read(line, 3, 10), 60, 360), line},
      // Each piece garbles the letter at its own edge.
      {"garbled edges",
       [&] {
         auto r = within(truth, 0, 120);
         r.back().text = "i";
         return r;
       }(),
       [&] {
         auto r = within(truth, 60, 360);
         r.front().text = "o";
         return r;
       }(),
       line},
      // One piece reads one "l" of the pair, placed where either letter is:
      // it is matched with the letter at its own place, and the other
      // piece's reading gives the rest.
      {"first l lost on the right", within(truth, 0, 120),
       [&] {
         auto r = within(truth, 60, 360);
         r.erase(r.begin() + 2);  // the "l" at 85
         return r;
       }(),
       line},
      {"second l lost on the left",
       [&] {
         auto r = within(truth, 0, 120);
         r.erase(r.begin() + 9);  // the "l" at 95
         return r;
       }(),
       within(truth, 60, 360), line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto joined = join_piece_readings(plan, {c.a, c.b}, 12.0f);
    EXPECT_EQ(reading_text(joined), c.want);
  }
}

TEST(JoinPieces, AnOverlapReadDifferentlyIsCutAtTheSeamWithOneBlank) {
  // Nothing matches (the overlap holds only a gap): characters are taken by
  // place, and the blank both pieces read in the gap comes once.
  const LinePlan plan{{{0, 120}, {80, 220}}, {100.0f}};
  std::vector<ReadChar> a = read("Newsletter", 0, 9);  // x 0..81
  a.push_back({" ", 95, 0.8f});
  std::vector<ReadChar> b = {{" ", 98, 0.7f}};
  for (auto& c : read("collection", 110, 9)) b.push_back(c);
  EXPECT_EQ(reading_text(join_piece_readings(plan, {a, b}, 4.0f)), "Newsletter collection");

  // No blank on either side: none is made up.
  a.pop_back();
  b.erase(b.begin());
  EXPECT_EQ(reading_text(join_piece_readings(plan, {a, b}, 4.0f)), "Newslettercollection");

  // Three pieces join in order, and the score is the mean over the result.
  const LinePlan three{{{0, 120}, {80, 220}, {180, 300}}, {100.0f, 200.0f}};
  const auto joined =
      join_piece_readings(three, {read("ab", 10, 40, 1.0f), read("cd", 110, 40, 0.5f), read("e", 250, 1, 0.0f)}, 4.0f);
  EXPECT_EQ(reading_text(joined), "abcde");
  EXPECT_FLOAT_EQ(reading_score(joined), 3.0f / 5.0f);
  EXPECT_EQ(reading_score({}), 0.0f);
}

// A line as the ink and the model see it: each character of `text` is 6
// columns of ink with 1 blank column after it, a blank in `text` is a gap
// of `word_gap` more; the model reads `read` ('_' for a blank it read, a
// letter it left out is not in it), each character placed at its ink's
// middle plus `late` columns.
struct InkLine {
  std::vector<bool> blank;
  std::vector<ReadChar> chars;
};
InkLine ink_line(const std::string& text, int word_gap, const std::string& read, float late = 0) {
  InkLine line;
  std::vector<float> at;  // the middle of each character of text that is not a blank
  line.blank.assign(4, true);
  for (char ch : text) {
    if (ch == ' ') {
      line.blank.insert(line.blank.end(), static_cast<std::size_t>(word_gap), true);
      continue;
    }
    at.push_back(static_cast<float>(line.blank.size()) + 3.0f);
    line.blank.insert(line.blank.end(), 6, false);
    line.blank.push_back(true);
  }
  line.blank.insert(line.blank.end(), 4, true);
  std::size_t k = 0;
  for (char ch : read) {
    if (ch == '_') {
      line.chars.push_back({" ", k ? at[k - 1] + 5 : 0, 0.9f});
      continue;
    }
    line.chars.push_back({std::string(1, ch), at[k++] + late, 0.9f});
  }
  return line;
}

TEST(WordBlanks, GapsClearlyWiderThanTheLettersGetTheirBlankBack) {
  const std::string text = "drink more water and rest for a week";
  struct Case {
    const char* name;
    InkLine line;
    std::string want;
  } cases[] = {
      {"blanks lost at word gaps", ink_line(text, 5, "drink_morewaterand_rest_for_a_week"), text},
      {"characters placed late, in the gap after them", ink_line(text, 5, "drink_morewaterand_rest_for_a_week", 4.5f),
       text},
      // Gaps no wider than the letters' are left alone.
      {"narrow gaps", ink_line(text, 1, "drink_morewaterand_rest_for_a_week"), "drink morewaterand rest for a week"},
      {"read as it is", ink_line(text, 5, "drink_more_water_and_rest_for_a_week"), text},
      // Too few blanks read to tell word gaps from letter gaps.
      {"no blank read at all", ink_line("more water", 5, "morewater"), "morewater"},
      // Not before a comma, and not between characters of scripts
      // written without blanks.
      {"before a comma", ink_line("on 3 April , two days later", 5, "on_3_April,_two_days_later"),
       "on 3 April, two days later"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<ReadChar>> lines = {c.line.chars};
    restore_word_blanks(lines, {c.line.blank}, {12});
    EXPECT_EQ(reading_text(lines[0]), c.want);
  }
  InkLine cjk = ink_line("ab c d e", 5, "a_b_cde");
  for (auto& ch : cjk.chars)
    if (ch.text != " ") ch.text = "\u4e2d";
  std::vector<std::vector<ReadChar>> lines = {cjk.chars};
  restore_word_blanks(lines, {cjk.blank}, {12});
  EXPECT_EQ(reading_text(lines[0]), "\u4e2d \u4e2d \u4e2d\u4e2d\u4e2d");
}

TEST(WordBlanks, AShortLineIsMeasuredWithTheLinesOfItsHeight) {
  // A paragraph's last words, read without a blank, beside a page line
  // read with its blanks; a line of much larger text does not count.
  const InkLine page =
      ink_line("the doctor told him to drink more water", 5, "the_doctor_told_him_to_drink_more_water");
  const InkLine last = ink_line("a new order", 5, "aneworder");
  std::vector<std::vector<ReadChar>> lines = {page.chars, last.chars};
  restore_word_blanks(lines, {page.blank, last.blank}, {12, 11});
  EXPECT_EQ(reading_text(lines[1]), "a new order");
  lines = {page.chars, last.chars};
  restore_word_blanks(lines, {page.blank, last.blank}, {40, 11});
  EXPECT_EQ(reading_text(lines[1]), "aneworder");
}

}  // namespace
}  // namespace qarn::ocr
