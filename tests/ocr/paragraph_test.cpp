/*
 * Checks how recognised text segments are grouped into lines and paragraphs, and how two blocks
 * merge into one. A table feeds group_paragraphs small layouts whose gaps sit just inside or
 * outside a joining limit and compares text, box and line height. Further tests pin which segment
 * supplies confidence and backdrop, that NaN input loses no segment, and the text and box rules of
 * merge_blocks. Boxes are left, top, width and height, with y growing downwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ocr/paragraph.hpp"

namespace qarn {
namespace {

// Line height is separate from box height because the joining limits depend on it, and some cases
// need the two to differ.
OcrSegment seg(std::string text, float x, float y, float w, float h, float lh, float conf = 0.9f,
               std::optional<std::string> bg = std::nullopt) {
  OcrSegment s;
  s.text = std::move(text);
  s.bbox = {x, y, w, h};
  s.lineHeight = lh;
  s.confidence = conf;
  s.bg = std::move(bg);
  return s;
}

struct Expected {
  std::string text;
  OcrBox box;
  float lh;
};

void expect_paragraphs(const std::vector<OcrSegment>& got, const std::vector<Expected>& want) {
  // Fatal, because the loop indexes got by want's length. ASSERT_EQ leaves this helper alone, so
  // the caller goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_FLOAT_EQ(got[i].bbox.x, want[i].box.x);
    EXPECT_FLOAT_EQ(got[i].bbox.y, want[i].box.y);
    EXPECT_FLOAT_EQ(got[i].bbox.w, want[i].box.w);
    EXPECT_FLOAT_EQ(got[i].bbox.h, want[i].box.h);
    EXPECT_FLOAT_EQ(got[i].lineHeight, want[i].lh);
  }
}

// The worked example and its variations: A Hello, B world, C second, D line.
TEST(GroupParagraphs, WorkedExampleAndVariations) {
  // With line height 20 the vertical limit is 10, exclusive. Hello and world span y 10 to 32, so a
  // second line at 42 leaves a gap of 10 and splits, while 41.99 leaves 9.99 and joins. The limit
  // does not shrink to nothing: at line height 0.5 a gap of 0.99 still joins and 1.0 does not.
  struct Case {
    const char* name;
    std::vector<OcrSegment> in;
    // A joined box is the union of its members: the first case covers x 10 to 130 and y 10 to 61,
    // giving 120 by 51. The larger line height is kept, so 20 and 25 give 25.
    std::vector<Expected> out;
  } cases[] = {
      {"one paragraph",
       {seg("Hello", 10, 10, 50, 20, 20), seg("world", 70, 12, 60, 20, 20), seg("second", 10, 40, 70, 20, 20),
        seg("line", 90, 41, 40, 20, 20)},
       {{"Hello world second line", {10, 10, 120, 51}, 20}}},
      {"second line 5 lower",
       {seg("Hello", 10, 10, 50, 20, 20), seg("world", 70, 12, 60, 20, 20), seg("second", 10, 45, 70, 20, 20),
        seg("line", 90, 46, 40, 20, 20)},
       {{"Hello world", {10, 10, 120, 22}, 20}, {"second line", {10, 45, 120, 21}, 20}}},
      {"second line indented by 15",
       {seg("Hello", 10, 10, 50, 20, 20), seg("world", 70, 12, 60, 20, 20), seg("second", 25, 40, 55, 20, 20),
        seg("line", 90, 41, 40, 20, 20)},
       {{"Hello world", {10, 10, 120, 22}, 20}, {"second line", {25, 40, 105, 21}, 20}}},
      {"vertical gap exactly 10",
       {seg("Hello", 10, 10, 50, 20, 20), seg("world", 70, 12, 60, 20, 20), seg("second", 10, 42, 70, 20, 20),
        seg("line", 90, 42, 40, 20, 20)},
       {{"Hello world", {10, 10, 120, 22}, 20}, {"second line", {10, 42, 120, 20}, 20}}},
      {"vertical gap 9.99",
       {seg("Hello", 10, 10, 50, 20, 20), seg("world", 70, 12, 60, 20, 20), seg("second", 10, 41.99f, 70, 20, 20),
        seg("line", 90, 41.99f, 40, 20, 20)},
       {{"Hello world second line", {10, 10, 120, 51.99f}, 20}}},
      {"B above A",
       {seg("Hello", 10, 10, 50, 20, 20), seg("world", 70, 9, 60, 20, 20), seg("second", 10, 40, 70, 20, 20),
        seg("line", 90, 41, 40, 20, 20)},
       {{"Hello world", {10, 9, 120, 21}, 20}, {"second line", {10, 40, 120, 21}, 20}}},
      {"30 apart stay apart",
       {seg("a", 0, 0, 10, 20, 20), seg("b", 40, 0, 10, 25, 25)},
       {{"a", {0, 0, 10, 20}, 20}, {"b", {40, 0, 10, 25}, 25}}},
      {"19 apart join", {seg("a", 0, 0, 10, 20, 20), seg("b", 29, 0, 10, 25, 25)}, {{"a b", {0, 0, 39, 25}, 25}}},
      {"tiny line height, touching joins",
       {seg("a", 0, 0, 1, 1, 0.5f), seg("b", 1, 0, 1, 1, 0.5f)},
       {{"a b", {0, 0, 2, 1}, 0.5f}}},
      {"tiny line height, 0.99 apart joins",
       {seg("a", 0, 0, 1, 1, 0.5f), seg("b", 1.99f, 0, 1, 1, 0.5f)},
       {{"a b", {0, 0, 2.99f, 1}, 0.5f}}},
      {"tiny line height, 1.0 apart stays",
       {seg("a", 0, 0, 1, 1, 0.5f), seg("b", 2, 0, 1, 1, 0.5f)},
       {{"a", {0, 0, 1, 1}, 0.5f}, {"b", {2, 0, 1, 1}, 0.5f}}},
      {"single segment", {seg(" x ", 3, 4, 5, 6, 6)}, {{" x ", {3, 4, 5, 6}, 6}}},
      {"zero height never joins a line",
       {seg("a", 20, 5, 10, 0, 20), seg("b", 0, 0, 30, 20, 20)},
       {{"b", {0, 0, 30, 20}, 20}, {"a", {20, 5, 10, 0}, 20}}},
      {"zero width never joins a paragraph",
       {seg("a", 0, 0, 0, 20, 20), seg("b", 0, 21, 10, 20, 20)},
       {{"a", {0, 0, 0, 20}, 20}, {"b", {0, 21, 10, 20}, 20}}},
      {"previous line height 0 ends the paragraph",
       {seg("a", 0, 0, 10, 20, 0), seg("b", 0, 20, 10, 20, 20)},
       {{"a", {0, 0, 10, 20}, 0}, {"b", {0, 20, 10, 20}, 20}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_paragraphs(group_paragraphs(c.in), c.out);
  }
  EXPECT_TRUE(group_paragraphs({}).empty());
}

TEST(GroupParagraphs, ConfidenceAndBackdropComeFromTheOpener) {
  // The joined line spans y 9 to 30 and second starts at 30, so the gap is 0 and it joins; its own
  // confidence and backdrop are dropped.
  auto out = group_paragraphs({seg("Hello", 10, 10, 50, 20, 20, 0.6f, "#000001"),
                               seg("world", 70, 9, 60, 20, 20, 0.7f, "#000002"),
                               seg("second", 10, 30, 70, 20, 20, 0.8f, "#000003")});
  // B (world) is first in reading order: it opens the line, A goes in front.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "Hello world second");
  EXPECT_FLOAT_EQ(*out[0].confidence, 0.7f);
  EXPECT_EQ(out[0].bg, "#000002");
}

TEST(GroupParagraphs, NaNCoordinatesNeverFault) {
  // NaN compares false with everything, so a plain less-than would not give the strict weak order
  // std::sort requires. The moduli mix the damage: i = 0 has NaN in y, height and line height, i =
  // 1 in x alone.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<OcrSegment> in;
  for (int i = 0; i < 40; ++i)
    in.push_back(seg("s", i % 3 ? nan : float(i * 7 % 50), i % 5 ? float(i * 13 % 40) : nan, 10, i % 4 ? 20 : nan,
                     i % 6 ? 20 : nan));
  auto out = group_paragraphs(in);
  std::size_t words = 0;
  for (const auto& p : out)
    for (char ch : p.text) words += ch == 's';
  EXPECT_EQ(words, 40u);  // every segment ends up in exactly one paragraph
}

TEST(MergeBlocks, ExactlyOneBlankAndUnion) {
  OcrSegment a = seg("a ", 10, 10, 10, 10, 10, 0.5f, "#aaaaaa");
  // The flag true puts the new block in front. One blank goes between the texts with no trimming,
  // so " b" and "a " give " b a ". The union spans x 0 to 20 and y 10 to 35.
  merge_blocks(a, seg(" b", 0, 15, 5, 20, 18, 0.9f, "#bbbbbb"), true);
  EXPECT_EQ(a.text, " b a ");
  EXPECT_FLOAT_EQ(a.bbox.x, 0);
  EXPECT_FLOAT_EQ(a.bbox.y, 10);
  EXPECT_FLOAT_EQ(a.bbox.w, 20);
  EXPECT_FLOAT_EQ(a.bbox.h, 25);
  EXPECT_FLOAT_EQ(a.lineHeight, 18);
  EXPECT_FLOAT_EQ(*a.confidence, 0.5f);
  EXPECT_EQ(a.bg, "#aaaaaa");
  // A NaN line height must not replace the known 18. The text already ended in a blank, so the
  // added one makes two.
  merge_blocks(a, seg("c", 0, 0, 1, 1, std::nanf("")), false);
  EXPECT_EQ(a.text, " b a  c");
  EXPECT_FLOAT_EQ(a.lineHeight, 18);
}

}  // namespace
}  // namespace qarn
