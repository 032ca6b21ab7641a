// Every setting command, as a table over the setting descriptors: defaults,
// wrong stored types, the save steps, the events, and what a setter does
// when the store cannot be opened or saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "bridge/command_table.hpp"
#include "store/setting_descriptors.hpp"
#include "store/settings.hpp"
#include "store_test_app.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

constexpr const char* kOpenError = "app_data_dir: the user's data folder cannot be resolved";

// A value of the setting's type that differs from its default.
Json new_value(const SettingDescriptor& d) {
  if (d.type == SettingType::Bool) return !d.default_bool;
  // A shortcut setter stores only what can be registered, each its own.
  if (d.key == "summon_shortcut") return " ctrl + shift + q ";
  if (d.key == "snipe_shortcut") return "Alt+W";
  if (d.key == "translate_screen_shortcut") return "Win+Shift+E";
  return std::string("value of ") + std::string(d.key) + " \"q\"\n";
}

std::vector<const SettingDescriptor*> all_settings() {
  std::vector<const SettingDescriptor*> out;
  for (const auto& d : setting_descriptors()) out.push_back(&d);
  return out;
}

std::string setting_name(const ::testing::TestParamInfo<const SettingDescriptor*>& info) {
  return std::string(info.param->key);
}

class SettingCommand : public ::testing::TestWithParam<const SettingDescriptor*> {};

TEST(SettingDescriptors, CoverEveryCommandOnce) {
  std::set<std::string_view> commands, keys;
  for (const auto& d : setting_descriptors()) {
    EXPECT_TRUE(keys.insert(d.key).second) << d.key;
    EXPECT_TRUE(commands.insert(d.get_command).second);
    EXPECT_TRUE(commands.insert(d.save_command).second);
    EXPECT_EQ(find_setting_by_command(d.get_command), &d);
    EXPECT_EQ(find_setting_by_command(d.save_command), &d);
  }
  EXPECT_EQ(keys.size(), 22u);
  auto names = command_names();
  for (auto c : commands) EXPECT_NE(std::find(names.begin(), names.end(), c), names.end()) << c;
}

TEST_P(SettingCommand, FreshStoreAnswersDefaultAndWritesNothing) {
  const auto& d = *GetParam();
  StoreTestApp t;
  auto got = t.call(std::string(d.get_command));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, setting_default(d));
  EXPECT_FALSE(fs::exists(t.settings_file()));
}

TEST_P(SettingCommand, WrongStoredTypesReadAsDefault) {
  const auto& d = *GetParam();
  std::vector<Json> wrong = {nullptr, 42, 1.5, Json::array(), Json::object({{"a", 1}})};
  wrong.push_back(d.type == SettingType::Bool ? Json("false") : Json(true));
  for (const Json& w : wrong) {
    StoreTestApp t;
    Json file = Json::object();
    file[std::string(d.key)] = w;
    write_file(t.settings_file(), file.dump());
    auto got = t.call(std::string(d.get_command));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, setting_default(d)) << w.dump();
    EXPECT_EQ(read_file(t.settings_file()), file.dump());  // nothing written back
  }
}

TEST_P(SettingCommand, SaveStoresSendsEventAndReadsBack) {
  const auto& d = *GetParam();
  StoreTestApp t;
  std::vector<bool> on_top;
  install_main_always_on_top(t.app(), [&](App&, bool v) { on_top.push_back(v); });
  const Json v = new_value(d);
  Json args = Json::object();
  args[std::string(d.arg)] = v;
  auto saved = t.call(std::string(d.save_command), args);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, nullptr);

  auto ev = t.events(true);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].name, "store://change");
  EXPECT_EQ(ev[0].payload["key"], d.key);
  EXPECT_EQ(ev[0].payload["value"], v);
  std::vector<Event> own(ev.begin() + 1, ev.end());
  if (d.event.empty()) {
    EXPECT_TRUE(own.empty());
  } else {
    EXPECT_EQ(own, (std::vector<Event>{{std::string(d.event), v}}));
  }
  EXPECT_EQ(parse_json(read_file(t.settings_file())).value()[std::string(d.key)], v);
  EXPECT_EQ(t.call(std::string(d.get_command)).value(), v);

  EXPECT_EQ(t.app().flags().keep_open.load(), d.follow_up == SettingFollowUp::KeepOpenFlag);
  EXPECT_EQ(on_top, d.follow_up == SettingFollowUp::MainAlwaysOnTop ? std::vector<bool>{false} : std::vector<bool>{});
}

TEST_P(SettingCommand, ArgumentOfAnotherTypeTouchesNothing) {
  const auto& d = *GetParam();
  StoreTestApp t;
  Json args = Json::object();
  args[std::string(d.arg)] = d.type == SettingType::Bool ? Json("true") : Json(7);
  auto saved = t.call(std::string(d.save_command), args);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text.find("invalid args `" + std::string(d.arg) + "`"), std::string::npos) << saved.error().text;
  // The one setter adapter reads the argument its descriptor names.
  const std::string cmd(d.save_command), arg(d.arg);
  EXPECT_EQ(t.call(cmd, Json{{"value", new_value(d)}}).error().text,
            "invalid args `" + arg + "` for command `" + cmd + "`: command " + cmd + " missing required key " + arg);
  EXPECT_TRUE(t.events(true).empty());
  EXPECT_FALSE(fs::exists(t.settings_file()));
}

TEST_P(SettingCommand, StoreThatCannotBeOpened) {
  const auto& d = *GetParam();
  StoreTestApp t(DataDir::Unresolvable);
  std::vector<bool> on_top;
  install_main_always_on_top(t.app(), [&](App&, bool v) { on_top.push_back(v); });

  auto got = t.call(std::string(d.get_command));
  if (d.getter_never_fails) {
    EXPECT_EQ(got.value(), setting_default(d));
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, kOpenError);
  }

  const Json v = new_value(d);
  Json args = Json::object();
  args[std::string(d.arg)] = v;
  auto saved = t.call(std::string(d.save_command), args);
  // Every setter answers the failure and announces nothing.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, kOpenError);
  EXPECT_TRUE(t.events(true).empty());
  EXPECT_FALSE(t.app().flags().keep_open.load());
  EXPECT_TRUE(on_top.empty());
}

TEST_P(SettingCommand, SaveThatFails) {
  const auto& d = *GetParam();
  StoreTestApp t(DataDir::Unwritable);
  std::vector<bool> on_top;
  install_main_always_on_top(t.app(), [&](App&, bool v) { on_top.push_back(v); });

  const Json v = new_value(d);
  Json args = Json::object();
  args[std::string(d.arg)] = v;
  auto saved = t.call(std::string(d.save_command), args);
  ASSERT_FALSE(saved);
  const std::string prefix = "Failed to persist " + std::string(d.persist_words) + ": cannot create folder ";
  EXPECT_EQ(saved.error().text.substr(0, prefix.size()), prefix) << saved.error().text;

  // What is answered and announced is what the file holds: the value was
  // not written, so nothing announces it, it reads back as before, and no
  // follow-up ran.
  EXPECT_TRUE(t.events(true).empty());
  EXPECT_EQ(t.call(std::string(d.get_command)).value(), setting_default(d));
  EXPECT_FALSE(t.app().flags().keep_open.load());
  EXPECT_TRUE(on_top.empty());
}

// A text setting has a bound of its own, so that no value crowds the
// settings file for the others: one byte more is refused and changes nothing.
TEST_P(SettingCommand, ATextBeyondItsBoundIsRefused) {
  const auto& d = *GetParam();
  if (d.type != SettingType::String) GTEST_SKIP() << "a switch";
  StoreTestApp t;
  const std::string cmd(d.save_command), arg(d.arg);
  auto saved = t.call(cmd, Json{{arg, std::string(d.max_bytes + 1, 'x')}});
  ASSERT_FALSE(saved);
  // The shortcut setters refuse it as no shortcut before its length counts.
  if (!std::string_view(d.key).ends_with("_shortcut")) {
    // Said as what it is, not as a fault of the disk.
    EXPECT_EQ(saved.error().text,
              fmt::format("{} is too long ({} bytes, at most {})", d.persist_words, d.max_bytes + 1, d.max_bytes));
  }
  EXPECT_TRUE(t.events(true).empty());
  EXPECT_FALSE(fs::exists(t.settings_file()));
  EXPECT_EQ(t.call(std::string(d.get_command)).value(), setting_default(d));
  if (std::string_view(d.key).ends_with("_shortcut")) return;
  EXPECT_TRUE(t.call(cmd, Json{{arg, std::string(d.max_bytes, 'x')}})) << "the bound itself";
}

INSTANTIATE_TEST_SUITE_P(All, SettingCommand, ::testing::ValuesIn(all_settings()), setting_name);

// The shortcut setters store only what can be registered, and never
// another shortcut's combination: a refusal names the row, and the stored
// text, the file and the windows stay as they were.
TEST(SettingCommands, TheShortcutSettersRefuseWhatCannotBeAShortcut) {
  const std::string nul(1, '\0'), esc = "\x1b";
  struct Case {
    const char* save;
    std::string text;
    std::string error;  // empty: stored
  } cases[] = {
      {"save_summon_shortcut", "", "Summon Ghost (): Unsupported key: "},
      {"save_summon_shortcut", "A", "Summon Ghost (A): a global shortcut needs Ctrl, Alt or Win besides its letter"},
      // Quoted with their control characters written out, never raw.
      {"save_snipe_shortcut", nul, "Screen Snipe (\\u0000): Unsupported key: \\u0000"},
      {"save_translate_screen_shortcut", esc, "Translate Screen (\\u001B): Unsupported key: \\u001B"},
      {"save_snipe_shortcut", "Ctrl+F1", "Screen Snipe (Ctrl+F1): Unsupported key: F1"},
      {"save_snipe_shortcut", "ctrl + alt + t",
       "Screen Snipe (ctrl + alt + t): already used by Translate Screen. Choose another combination."},
      {"save_summon_shortcut", "Alt+Control+S",
       "Summon Ghost (Alt+Control+S): already used by Screen Snipe. Choose another combination."},
      {"save_translate_screen_shortcut", "Ctrl+Alt+Z",
       "Translate Screen (Ctrl+Alt+Z): already used by Summon Ghost. Choose another combination."},
      {"save_summon_shortcut", "Ctrl+Alt+Z", ""},  // its own
      {"save_snipe_shortcut", "Shift+Win+K", ""},
  };
  for (const auto& c : cases) {
    StoreTestApp t;
    auto saved = t.call(c.save, {{"shortcut", c.text}});
    const std::string get = "get" + std::string(c.save).substr(4);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << c.save << " " << c.text << ": " << saved.error().text;
      EXPECT_EQ(t.call(get).value(), c.text);
      continue;
    }
    ASSERT_FALSE(saved) << c.save << " " << c.text;
    EXPECT_EQ(saved.error().text, c.error);
    EXPECT_EQ(t.call(get).value(), setting_default(*find_setting_by_command(c.save))) << c.save << " " << c.text;
    EXPECT_TRUE(t.events(true).empty()) << c.save << " " << c.text;
    EXPECT_FALSE(fs::exists(t.settings_file())) << c.save << " " << c.text;
  }
}

TEST(SettingReaders, AnswerStoredValuesDefaultsAndOpenErrors) {
  StoreTestApp t;
  EXPECT_EQ(get_active_model(t.app()).value(), "gemini-3-flash-preview");
  EXPECT_EQ(get_snipe_shortcut(t.app()).value(), "Ctrl+Alt+S");
  EXPECT_EQ(get_translate_screen_shortcut(t.app()).value(), "Ctrl+Alt+T");
  EXPECT_EQ(get_screen_capture_mode(t.app()).value(), "active-window");
  EXPECT_EQ(get_ocr_source_lang(t.app()).value(), "Auto");
  EXPECT_FALSE(get_ocr_high_precision(t.app()).value());
  EXPECT_FALSE(keep_open_enabled(t.app()));
  EXPECT_TRUE(hardware_acceleration_enabled(t.app()));
  EXPECT_TRUE(ghost_always_on_top_enabled(t.app()));

  ASSERT_TRUE(t.call("save_screen_capture_mode", {{"mode", "Work-Area"}}));
  ASSERT_TRUE(t.call("save_ghost_always_on_top", {{"enabled", false}}));
  EXPECT_EQ(get_screen_capture_mode(t.app()).value(), "Work-Area");
  EXPECT_FALSE(ghost_always_on_top_enabled(t.app()));

  StoreTestApp none(DataDir::Unresolvable);
  EXPECT_EQ(get_active_model(none.app()).error().text, kOpenError);
  EXPECT_EQ(get_ocr_high_precision(none.app()).error().text, kOpenError);
  EXPECT_FALSE(keep_open_enabled(none.app()));
  EXPECT_TRUE(hardware_acceleration_enabled(none.app()));
  EXPECT_TRUE(ghost_always_on_top_enabled(none.app()));
}

}  // namespace
}  // namespace qarn
