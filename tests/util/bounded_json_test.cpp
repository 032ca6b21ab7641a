// Every JSON the program reads is bounded in depth while it is read, and
// error texts quote outside text only as a short, safe excerpt.
#include <gtest/gtest.h>

#include <string>

#include "util/ordered_json.hpp"
#include "util/utf8.hpp"

namespace qarn {
namespace {

// The text has balanced brackets, for example nested(3) gives "[[[]]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(BoundedJson, DepthIsCheckedBeforeTheValueIsBuilt) {
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"at the bound", nested(kMaxJsonDepth), true},
      {"one past the bound", nested(kMaxJsonDepth + 1), false},
      {"objects past the bound",
       [] {
         std::string s;
         // The loop runs up to and including the bound, so it opens kMaxJsonDepth + 1 objects,
         // matched by as many closing braces.
         for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) s += "{\"a\":";
         return s + "1" + std::string(kMaxJsonDepth + 1, '}');
       }(),
       false},
      {"200,000 deep", "{\"result\":" + nested(200000) + "}", false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\\\"[\"]", true},
      {"escaped backslash ends the string", "[\"\\\\\"," + nested(10) + "]", true},
      {"long flat array",
       [] {
         std::string s = "[";
         for (int i = 0; i < 50000; ++i) s += "1,";
         return s + "1]";
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto doc = read_json(c.text);
    EXPECT_EQ(doc.has_value(), c.ok) << c.what;
    // Both entry points must give the same verdict on a text.
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.what;
    if (!doc) {
      // The failing rows all fail for depth, so they share this text. Its 512 is written out, so a
      // change of kMaxJsonDepth has to be made here too.
      EXPECT_EQ(doc.error().text, "invalid JSON: nested deeper than 512 levels") << c.what;
    }
  }
  // Text that is not JSON at all says so without quoting it.
  auto bad = read_json("{\"secret\": sk-abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid JSON");
}

TEST(BoundedJson, ValuesAtTheBoundCopyAndWrite) {
  auto doc = parse_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(doc);
  Json copy = *doc;
  // Copying and writing must also cope with the deepest value the reader lets through, and the
  // text comes back unchanged.
  EXPECT_EQ(to_json_text(copy), nested(kMaxJsonDepth));
}

TEST(Excerpt, ShortSafeAndMarkedWhereCut) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit counts characters, not bytes: 47 letters and two accented ones keep the first
  // accented one as the 48th and turn the other into the ellipsis. Control characters become
  // escapes and an invalid byte becomes U+FFFD. The split literals stop a hex escape from
  // swallowing the letter after it.
  const Case cases[] = {
      {"nobody", "nobody"},
      {std::string(10 << 20, 'x'), std::string(48, 'x') + "\u2026"},
      {"http://x\nfile:///etc/passwd", "http://x\\u000Afile:///etc/passwd"},
      {"a\x7f"
       "b\xff"
       "c",
       "a\\u007Fb\uFFFDc"},
      {std::string(47, 'a') + "\u00e9\u00e9", std::string(47, 'a') + "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::excerpt(c.in), c.out);
}

}  // namespace
}  // namespace qarn
