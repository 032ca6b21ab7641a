/*
 * Runs the UTF-8 helpers over one string holding characters of one to four bytes, and over
 * malformed input. Cuts must never split a character, whether the limit counts bytes or code
 * points.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

using namespace qarn;

namespace {

// "aé€😀": 1 + 2 + 3 + 4 bytes.
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// The limit is a maximum, not a length to fill. With 4 bytes the prefix stops after 3, because the
// euro sign would need bytes 4 to 6, while the suffix takes exactly the four-byte emoji. With 3
// bytes the suffix is empty.
TEST(Utf8, PrefixAndSuffixCutsLandOnCharacterBoundaries) {
  struct Case {
    std::size_t max;
    std::string prefix, suffix;
  } cases[] = {
      {0, "", ""},
      {1, "a", ""},
      {2, "a", ""},
      {3, "a\xC3\xA9", ""},
      {4, "a\xC3\xA9", "\xF0\x9F\x98\x80"},
      {6, "a\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
      {7, "a\xC3\xA9\xE2\x82\xAC", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {9, "a\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {10, kMixed, kMixed},
      {100, kMixed, kMixed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::prefix_bytes(kMixed, c.max), c.prefix) << c.max;
    EXPECT_EQ(utf8::suffix_bytes(kMixed, c.max), c.suffix) << c.max;
  }
}

TEST(Utf8, TakeCharsCountsCodePoints) {
  EXPECT_EQ(utf8::take_chars(kMixed, 0), "");
  EXPECT_EQ(utf8::take_chars(kMixed, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::take_chars(kMixed, 4), kMixed);
  EXPECT_EQ(utf8::take_chars(kMixed, 9), kMixed);
  // Ten bytes make four code points.
  EXPECT_EQ(utf8::char_count(kMixed), 4u);
}

// In these rows each byte that cannot be part of a valid character gets its own U+FFFD, so the
// three-byte surrogate gives three of them, while the cut-off lead byte after "a" gives one.
TEST(Utf8, ValidityAndSanitising) {
  struct Case {
    std::string in;
    bool valid;
    std::string sanitized;
  } cases[] = {
      {kMixed, true, kMixed},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"a\xC3", false, "a\xEF\xBF\xBD"},                                                // truncated sequence
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid);
    EXPECT_EQ(utf8::sanitize(c.in), c.sanitized);
  }
}

// Just the ends are trimmed; the space within "a b" stays.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // NBSP and ideographic space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\xE2\x80\xA8\xC2\x85", ""},                                // line separator, NEL
      {"", ""},
      {"\xFF ", "\xFF"},  // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << c.in;
}

}  // namespace
