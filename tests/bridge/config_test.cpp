/*
 * Pins the built-in configuration as literal values, so a change in the builders has to be
 * repeated here on purpose. The tests build their own configuration and share no state. The policy
 * is checked both as text and after parsing that text back, which ties the writer and the parser
 * to the same form. The last test goes through the context, where an icon supplied by the build
 * replaces the plain one if its size fits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bridge/app_config.hpp"
#include "bridge/context.hpp"

namespace qarn::config {
namespace {

TEST(Config, MainWindowAndIdentity) {
  auto c = build_app_config();
  EXPECT_EQ(c.product_name, "Qarn");
  EXPECT_EQ(c.version, "0.8.2");
  EXPECT_EQ(c.identifier, "com.brenwick.qarn");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& m = c.windows[0];
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.title, "Qarn");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(m.width, 520);
  EXPECT_EQ(m.height, 500);
  // The limits must enclose the starting size: 520 lies within 500 to 1000, and 500 within 450 to
  // 1000.
  EXPECT_EQ(m.min_width, 500);
  EXPECT_EQ(m.min_height, 450);
  EXPECT_EQ(m.max_width, 1000);
  EXPECT_EQ(m.max_height, 1000);
  EXPECT_FALSE(m.visible);
  EXPECT_FALSE(m.decorations);
  EXPECT_TRUE(m.always_on_top);
  EXPECT_TRUE(m.center);
  EXPECT_TRUE(m.resizable);
}

TEST(Config, PolicyHasNoEvalAndTwoBackendSources) {
  auto c = build_app_config();
  std::string text = csp_text(c.csp);
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("default-src 'self'; img-src 'self' data: https:; script-src 'self'; ", 0), 0u) << text;
  EXPECT_EQ(text.find("unsafe-eval"), std::string::npos);
  auto parsed = parse_csp(text);
  ASSERT_EQ(parsed.size(), 5u);
  // The directive's place matters to this test: connect-src is the fifth and last, and its sources
  // 1 and 2 are the https and wss forms of one host.
  EXPECT_EQ(parsed[4].name, "connect-src");
  EXPECT_EQ(parsed[4].sources.size(), 3u);
  EXPECT_EQ(parsed[4].sources[1], std::string("https://") + kBackendHost);
  EXPECT_EQ(parsed[4].sources[2], std::string("wss://") + kBackendHost);
}

TEST(Config, PluginsPackageAndIcon) {
  auto c = build_app_config();
  // Iteration gives "updater" before "deep-link", so the object keeps insertion order instead of
  // sorting its keys.
  auto it = c.plugins.begin();
  EXPECT_EQ(it.key(), "updater");
  EXPECT_EQ((++it).key(), "deep-link");
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], Json::array({"qarn"}));
  const auto& u = c.plugins["updater"];
  EXPECT_EQ(u["endpoints"][0].get<std::string>().find("/storage/v1/object/public/app-updates/latest.json"),
            std::string("https://").size() + std::string(kBackendHost).size());
  EXPECT_EQ(u["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(u["windows"]["installMode"], "passive");
  auto p = build_package_info();
  EXPECT_EQ(p.description.size(), 85u);
  EXPECT_EQ(p.package_name.size(), 10u);
  EXPECT_EQ(p.version.minor, 8u);
  auto icon = default_window_icon();
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // Byte index of the alpha value at row 16, column 16: (16 * 32 + 16) * 4 + 3 = 2115. The middle
  // of the disc is nearly opaque, while index 3, the alpha of the top left pixel, is fully clear.
  EXPECT_GT(icon.rgba[(16 * 32 + 16) * 4 + 3], 200);
  EXPECT_EQ(icon.rgba[3], 0);
}

TEST(Config, TheContextTakesTheDrawnIconWhenTheBuildCarriesOne) {
  std::vector<unsigned char> drawn(32 * 32 * 4, 7);
  AssetSource with;
  with.window_icon_rgba = drawn;
  EXPECT_EQ(build_context(with).default_icon.rgba, std::vector<std::uint8_t>(drawn.begin(), drawn.end()));
  // Nothing drawn, or not 32 x 32: the plain disc.
  std::vector<unsigned char> odd(100, 7);
  AssetSource wrong;
  wrong.window_icon_rgba = odd;
  EXPECT_EQ(build_context(wrong).default_icon.rgba, default_window_icon().rgba);
  EXPECT_EQ(build_context(AssetSource{}).default_icon.rgba, default_window_icon().rgba);
}

}  // namespace
}  // namespace qarn::config
