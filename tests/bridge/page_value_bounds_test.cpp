// Every value a page hands over that the core keeps has a bound of its own,
// and a refusal quotes at most a short prefix of what it refused: a page
// that hands in megabytes gets a short error and nothing of it is kept.
#include <gtest/gtest.h>

#include <string>

#include "harness_app.hpp"
#include "support/await_answer.hpp"
#include "util/ordered_json.hpp"

using namespace qarn;

namespace {

// Short enough to show; far below any of the inputs below.
constexpr std::size_t kErrorMaxBytes = 400;

TEST(PageValueBounds, AnOversizedValueIsRefusedShortlyAndNotKept) {
  HarnessApp harness{std::nullopt};
  App& app = harness.app();
  const std::string huge(30'000'000, 'q');
  const std::string mega(1'000'000, 'Q');
  std::string long_but_valid;
  for (int i = 0; i < 200'000; ++i) long_but_valid += "Ctrl+";
  long_but_valid += "A";
  const Json rect = {{"x", 10}, {"y", 10}, {"width", 170}, {"height", 90}};
  auto with = [](Json args, const char* key, Json value) {
    args[key] = std::move(value);
    return args;
  };
  struct Case {
    const char* what;
    std::string cmd;
    Json args;
    std::string words;  // the refusal's start
  } cases[] = {
      {"a flyout's content", "show_flyout",
       with(rect, "payload", Json{{"kind", "menu"}, {"items", Json::array({huge})}}), "The flyout's content"},
      {"a stored shortcut that is no shortcut", "save_summon_shortcut", Json{{"shortcut", mega}}, "summon shortcut"},
      {"a stored shortcut of a million modifiers", "save_snipe_shortcut", Json{{"shortcut", long_but_valid}},
       "snipe shortcut"},
      {"shortcuts to register, one no shortcut", "update_shortcuts",
       Json{{"summon", mega}, {"snipe", "Ctrl+Alt+S"}, {"translateScreen", "Ctrl+Alt+T"}}, "The summon shortcut"},
      {"shortcuts to register, one of a million modifiers", "update_shortcuts",
       Json{{"summon", "Ctrl+Alt+Z"}, {"snipe", "Ctrl+Alt+S"}, {"translateScreen", long_but_valid}},
       "The translate-screen shortcut"},
      {"a shortcut that is no shortcut, just over the bound", "save_summon_shortcut",
       Json{{"shortcut", std::string(257, 'Q')}}, "summon shortcut"},
      {"a custom prompt", "save_custom_prompt", Json{{"prompt", mega}}, "custom_prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = qarn::testing::call_command(app, c.cmd, c.args);
    ASSERT_FALSE(a);
    EXPECT_LE(a.error().text.size(), kErrorMaxBytes) << a.error().text.substr(0, kErrorMaxBytes);
    EXPECT_TRUE(a.error().text.starts_with(c.words)) << a.error().text.substr(0, kErrorMaxBytes);
  }
  // Nothing of them is kept to be handed back.
  for (const char* cmd : {"get_flyout_content", "get_shortcut_status", "get_summon_shortcut", "get_custom_prompt"}) {
    const Answer a = qarn::testing::call_command(app, cmd);
    EXPECT_LE(to_json_text(a ? *a : Json(a.error().text)).size(), kErrorMaxBytes) << cmd;
  }
  // A short refused text is still quoted, so the user sees which.
  const Answer shortish = qarn::testing::call_command(app, "save_summon_shortcut", Json{{"shortcut", "Ctrl+Alt+Ä"}});
  ASSERT_FALSE(shortish);
  EXPECT_NE(shortish.error().text.find("Ctrl+Alt+Ä"), std::string::npos) << shortish.error().text;
}

}  // namespace
