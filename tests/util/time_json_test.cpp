/*
 * Fixes the text forms of times, JSON documents and 32-bit floats at their edge cases.
 */
#include <gtest/gtest.h>

#include "util/ordered_json.hpp"
#include "util/time.hpp"

using namespace qarn;
using namespace std::chrono;

namespace {

SystemTime at(int y, int mo, int d, int h, int mi, int s, int us) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(Time, Rfc3339WithSixTruncatedFractionalDigits) {
  EXPECT_EQ(rfc3339_micros(at(2026, 1, 31, 8, 5, 9, 42117)), "2026-01-31T08:05:09.042117Z");
  // The extra 999 nanoseconds are cut, not rounded up to 042118.
  EXPECT_EQ(rfc3339_micros(at(2026, 1, 31, 8, 5, 9, 42117) + nanoseconds(999)), "2026-01-31T08:05:09.042117Z");
  EXPECT_EQ(rfc3339_micros(SystemTime{}), "1970-01-01T00:00:00.000000Z");
}

TEST(Time, DatesAndMidnight) {
  EXPECT_EQ(utc_date(at(2026, 12, 31, 23, 59, 59, 999999)), "2026-12-31");
  EXPECT_EQ(next_utc_midnight(at(2026, 12, 31, 23, 59, 59, 999999)), at(2027, 1, 1, 0, 0, 0, 0));
  // The result is strictly later: midnight itself leads to the midnight after it.
  EXPECT_EQ(next_utc_midnight(at(2027, 1, 1, 0, 0, 0, 0)), at(2027, 1, 2, 0, 0, 0, 0));
}

TEST(Json, ParseAllowsOnlyJsonWhiteSpaceAfterTheValue) {
  EXPECT_TRUE(parse_json("{} \t\r\n"));
  EXPECT_FALSE(parse_json("{} x"));
  // These two bytes are a no-break space, which is white space in Unicode but not in JSON.
  EXPECT_FALSE(parse_json("{}\xC2\xA0"));
  EXPECT_FALSE(parse_json(""));
}

TEST(Json, KeyOrderIsKept) {
  auto doc = parse_json(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(to_json_text(*doc), R"({"z":1,"a":2,"m":3})");
}

TEST(Json, Float32ShortestForm) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {{1.0f, "1.0"}, {0.1f, "0.1"}, {12.5f, "12.5"}, {-3.0f, "-3.0"}, {16777216.0f, "16777216.0"}};
  // Digits are the fewest that give back the same float: 0.1f widened to double would print as
  // 0.10000000149011612. Whole values keep a ".0".
  for (const auto& c : cases) EXPECT_EQ(float32_json_text(c.in), c.out);
  // JSON has no notation for NaN or infinity.
  EXPECT_EQ(float32_json_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(float32_json_text(std::numeric_limits<float>::infinity()), "null");
}

}  // namespace
