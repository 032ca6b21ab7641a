/*
 * Pins version parsing and ordering with two tables: pairs with an expected order of -1, 0 or 1,
 * and texts that must be refused with an error quoting them.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace qarn::update {
namespace {

TEST(UpdateVersion, OrdersAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numeric parts compare as numbers, so 0.8.10 is above 0.8.9 although "1" sorts before "9" as
  // text; a leading v and build metadata do not count.
  const Case cases[] = {
      {"0.8.2", "0.8.2", 0},
      {"v0.8.2", "0.8.2", 0},
      {"0.8.3", "0.8.2", 1},
      {"0.9.0", "0.8.12", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.8.10", "0.8.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // The swapped call catches an order that holds in one direction only.
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "0.8", "0.8.2.1", "01.8.2", "0.8.x", "0.8.2-", "0.8.2-01", "0.8.2+", "latest", "0.8.2 ",
                          "99999999999999999999.0.0"}) {
    auto v = parse_version(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().text, "\"" + std::string(bad) + "\" is not a semantic version");
  }
}

}  // namespace
}  // namespace qarn::update
