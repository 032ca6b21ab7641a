#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "core/logging.hpp"
#include "shortcut_test_support.hpp"

namespace qarn {
namespace {

using platform::HotkeyState;
using testing::ShortcutFixture;

std::uint32_t id(const char* text) { return parse_shortcut(text).value().id; }

std::vector<std::uint32_t> ids(std::initializer_list<const char*> texts) {
  std::vector<std::uint32_t> out;
  for (auto t : texts) out.push_back(id(t));
  return out;
}

const std::vector<std::uint32_t> kDefaults = {0x0003005A, 0x00030053, 0x00030054};

TEST(ShortcutRegister, EnableRegistersTheStoredTextsInOrder) {
  ShortcutFixture f(R"({"summon_shortcut": "Ctrl+Shift+Q", "snipe_shortcut": " alt + w "})");
  auto answer = enable_shortcuts_command(f.app());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Shift+Q", "Alt+W", "Ctrl+Alt+T"}));
}

TEST(ShortcutRegister, DefaultsWhenTheStoreCannotBeOpenedOrHoldsAnotherType) {
  {
    ShortcutFixture f(std::nullopt);
    ASSERT_TRUE(enable_shortcuts_command(f.app()));
    EXPECT_EQ(f.hotkeys.registered(), kDefaults);
  }
  {
    ShortcutFixture f(R"({"summon_shortcut": 5, "snipe_shortcut": null})");
    init_shortcuts(f.app());
    EXPECT_EQ(f.hotkeys.registered(), kDefaults);
  }
}

TEST(ShortcutRegister, TextThatDoesNotParseChangesNothing) {
  ShortcutFixture f(R"({"summon_shortcut": ""})");
  ASSERT_TRUE(update_shortcuts_command(f.app(), "Ctrl+Q", "Ctrl+W", "Ctrl+E"));
  const int unregisters = f.hotkeys.unregister_all_calls();

  auto enabled = enable_shortcuts_command(f.app());
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text, "Unsupported key: ");

  auto updated = update_shortcuts_command(f.app(), "Ctrl+Alt+Z", "Ctrl+F1", "Ctrl+Alt+T");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text, "Unsupported key: F1");
  // Not a refusal of some rows: the page keeps every row as it was.
  EXPECT_EQ(failure_json(updated.error()), (Json{{"error", "Unsupported key: F1"}}));

  init_shortcuts(f.app());  // the same failure, dropped
  EXPECT_EQ(f.hotkeys.unregister_all_calls(), unregisters);
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Q", "Ctrl+W", "Ctrl+E"}));
}

// Where the registered keys reach the program only from X11 windows (a
// Wayland desktop without a shortcut portal), every shortcut says so,
// beside a refusal of its own where it has one; each is named as the
// settings name it.
TEST(ShortcutRegister, KeysThatReachTheProgramOnlyFromSomeWindowsSayWhyBesideEachShortcut) {
  ShortcutFixture f;
  const std::string held = "register hot key: the combination is held by another program";
  f.hotkeys.refuse(id("Ctrl+Alt+S"), held);
  f.hotkeys.set_reach_limit("only from X11 windows");
  init_shortcuts(f.app());
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Alt+Z", "Ctrl+Alt+T"}));
  EXPECT_EQ(f.hotkeys.names(),
            (std::vector<std::string>{"summon: Summon Ghost", "translate-screen: Translate Screen"}));
  EXPECT_EQ(shortcut_status(f.app()),
            (Json{{"summon", {{"shortcut", "Ctrl+Alt+Z"}, {"error", "only from X11 windows"}}},
                  {"snipe", {{"shortcut", "Ctrl+Alt+S"}, {"error", held}}},
                  {"translateScreen", {{"shortcut", "Ctrl+Alt+T"}, {"error", "only from X11 windows"}}}}));
  // They are registered all the same: an X11 window in front delivers them.
  EXPECT_TRUE(enable_shortcuts_command(f.app()).error().text.find("Screen Snipe") != std::string::npos);
  f.hotkeys.fire(id("Ctrl+Alt+T"), HotkeyState::Pressed);
  EXPECT_EQ(f.tasks(), 1u);
}

// Snipe's default is held by another program from the start. Each step is
// one registration; it answers every shortcut it could not register, so
// that none passes for success, while the others still work.
TEST(ShortcutRegister, AHeldShortcutCostsOnlyItselfAndEveryRefusalIsAnswered) {
  ShortcutFixture f;
  const std::string held = "register hot key: the combination is held by another program";
  const std::string snipe_held = "Screen Snipe (Ctrl+Alt+S): " + held;
  f.hotkeys.refuse(id("Ctrl+Alt+S"), held);
  f.hotkeys.refuse(id("Ctrl+Alt+H"), held);
  init_shortcuts(f.app());  // the start: only logged, and kept for the interface
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Alt+Z", "Ctrl+Alt+T"}));
  const Json snipe_refused = {{"shortcut", "Ctrl+Alt+S"}, {"error", held}};
  EXPECT_EQ(shortcut_status(f.app()),
            (Json{{"summon", nullptr}, {"snipe", snipe_refused}, {"translateScreen", nullptr}}));

  const std::string two_held = "Summon Ghost (Ctrl+Alt+H): " + held + "; " + snipe_held;
  struct Step {
    const char* what;
    const char *summon, *snipe, *screen;
    std::string answer;  // "" for null
    std::vector<std::uint32_t> registered;
    std::vector<std::string> refused;  // the rows the answer names, as its subjects
  } steps[] = {
      // clang-format off
      {"translate screen to a free combination", "Ctrl+Alt+Z", "Ctrl+Alt+S", "Alt+Q", snipe_held,
       ids({"Ctrl+Alt+Z", "Alt+Q"}), {"snipe"}},
      {"summon to a free combination", "Ctrl+Alt+W", "Ctrl+Alt+S", "Alt+Q", snipe_held,
       ids({"Ctrl+Alt+W", "Alt+Q"}), {"snipe"}},
      {"nothing changed", "Ctrl+Alt+W", "Ctrl+Alt+S", "Alt+Q", snipe_held,
       ids({"Ctrl+Alt+W", "Alt+Q"}), {"snipe"}},
      {"summon to another held one", "Ctrl+Alt+H", "Ctrl+Alt+S", "Alt+Q", two_held,
       ids({"Alt+Q"}), {"summon", "snipe"}},
      {"two held, nothing changed", "Ctrl+Alt+H", "Ctrl+Alt+S", "Alt+Q", two_held,
       ids({"Alt+Q"}), {"summon", "snipe"}},
      {"snipe to a free combination", "Ctrl+Alt+W", "Ctrl+Alt+X", "Alt+Q", "",
       ids({"Ctrl+Alt+W", "Ctrl+Alt+X", "Alt+Q"}), {}},
      {"snipe back to the held one", "Ctrl+Alt+W", "Ctrl+Alt+S", "Alt+Q", snipe_held,
       ids({"Ctrl+Alt+W", "Alt+Q"}), {"snipe"}},
      {"summon to the held one", "Ctrl+Alt+S", "Ctrl+Alt+X", "Alt+Q", "Summon Ghost (Ctrl+Alt+S): " + held,
       ids({"Ctrl+Alt+X", "Alt+Q"}), {"summon"}},
      // clang-format on
  };
  for (const auto& step : steps) {
    auto answer = update_shortcuts_command(f.app(), step.summon, step.snipe, step.screen);
    EXPECT_EQ(answer ? std::string() : answer.error().text, step.answer) << step.what;
    EXPECT_EQ(f.hotkeys.registered(), step.registered) << step.what;
    // The page reads which rows were refused from the answer's kind, not its words.
    if (!answer) {
      EXPECT_EQ(failure_json(answer.error()),
                (Json{{"error", step.answer}, {"kind", "shortcut-refused"}, {"subjects", step.refused}}))
          << step.what;
    }
  }
  // The same combination, now refused for summon.
  EXPECT_EQ(shortcut_status(f.app()),
            (Json{{"summon", snipe_refused}, {"snipe", nullptr}, {"translateScreen", nullptr}}));
  // A registered one works beside the refused one.
  f.hotkeys.fire(id("Ctrl+Alt+X"), HotkeyState::Pressed);
  EXPECT_EQ(f.tasks(), 1u);
  // Clearing them while a shortcut is recorded says nothing about them.
  EXPECT_TRUE(clear_shortcuts_command(f.app()));
  EXPECT_EQ(shortcut_status(f.app())["summon"], snipe_refused);
}

// A letter alone or with Shift is what the user types: taken by a global
// shortcut, it would be missing from every program.
TEST(ShortcutRegister, AShortcutWithoutCtrlAltOrWinIsRefused) {
  struct Case {
    const char* summon;
    bool refused;
  } cases[] = {{"Z", true},      {" q ", true},          {"Shift+Z", true},      {"shift+win+k", false},
               {"Alt+Z", false}, {"Win+Shift+Z", false}, {"Ctrl+Shift+Z", false}};
  for (const auto& c : cases) {
    ShortcutFixture f;
    auto answer = update_shortcuts_command(f.app(), c.summon, "Ctrl+Alt+S", "Ctrl+Alt+T");
    if (!c.refused) {
      EXPECT_TRUE(answer) << c.summon << ": " << (answer ? "" : answer.error().text);
      continue;
    }
    ASSERT_FALSE(answer) << c.summon;
    EXPECT_EQ(answer.error().text, std::string("Summon Ghost (") + c.summon +
                                  "): a global shortcut needs Ctrl, Alt or Win besides its letter");
    EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Alt+S", "Ctrl+Alt+T"})) << c.summon;
    EXPECT_EQ(shortcut_status(f.app())["summon"]["error"], kNeedsModifierText);
  }
}

// Two of the three on one combination: the one the user did not just change
// (its text is the stored one) keeps it, and the other is refused, naming it.
TEST(ShortcutRegister, ACombinationOfAnotherShortcutIsRefusedForTheNewcomer) {
  struct Case {
    const char* what;
    const char *summon, *snipe, *screen;
    std::string answer;
    std::vector<std::uint32_t> registered;
    const char* refused;  // in get_shortcut_status
  } cases[] = {
      {"snipe takes translate screen's", "Ctrl+Alt+Z", "ctrl+alt+t", "Ctrl+Alt+T",
       "Screen Snipe (ctrl+alt+t): already used by Translate Screen. Choose another combination.",
       ids({"Ctrl+Alt+Z", "Ctrl+Alt+T"}), "snipe"},
      {"translate screen takes summon's", "Ctrl+Alt+Z", "Ctrl+Alt+S", "Alt+Ctrl+Z",
       "Translate Screen (Alt+Ctrl+Z): already used by Summon Ghost. Choose another combination.",
       ids({"Ctrl+Alt+Z", "Ctrl+Alt+S"}), "translateScreen"},
      {"summon takes snipe's", "Control+Alt+S", "Ctrl+Alt+S", "Ctrl+Alt+T",
       "Summon Ghost (Control+Alt+S): already used by Screen Snipe. Choose another combination.",
       ids({"Ctrl+Alt+S", "Ctrl+Alt+T"}), "summon"},
  };
  for (const auto& c : cases) {
    ShortcutFixture f;  // the defaults stored
    auto answer = update_shortcuts_command(f.app(), c.summon, c.snipe, c.screen);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().text, c.answer) << c.what;
    EXPECT_EQ(f.hotkeys.registered(), c.registered) << c.what;
    for (const char* key : {"summon", "snipe", "translateScreen"})
      EXPECT_EQ(shortcut_status(f.app())[key].is_null(), std::string_view(key) != c.refused) << c.what << " " << key;
  }
}

TEST(ShortcutRegister, ARefusalAndAnUnreadableTextReachTheLog) {
  ShortcutFixture f;
  testing::ScratchDir dir("shortcut-log");
  auto log = init_logging_in(dir.path());
  ASSERT_TRUE(log);
  f.hotkeys.refuse(id("Ctrl+Alt+S"), "register hot key: the combination is held by another program");
  EXPECT_FALSE(update_shortcuts_command(f.app(), "Ctrl+Alt+Z", "Ctrl+Alt+S", "Ctrl+Alt+T"));
  EXPECT_FALSE(update_shortcuts_command(f.app(), "Ctrl+Alt+Z", "Ctrl+F1", "Ctrl+Alt+T"));
  log.writer->flush();
  std::ifstream in(log.writer->current_file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  log = {};
  EXPECT_NE(text.find("the snipe shortcut Ctrl+Alt+S is not registered: register hot key: the combination is held by "
                      "another program"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("shortcuts left as they were: Unsupported key: F1"), std::string::npos) << text;
}

TEST(ShortcutRegister, ClearAnswersNullEvenWhenTheServiceFails) {
  ShortcutFixture f;
  ASSERT_TRUE(enable_shortcuts_command(f.app()));
  f.hotkeys.fail_next_unregister_all("cannot unregister");
  EXPECT_EQ(clear_shortcuts_command(f.app()).value(), Json(nullptr));
  EXPECT_EQ(clear_shortcuts_command(f.app()).value(), Json(nullptr));
  EXPECT_TRUE(f.hotkeys.registered().empty());
  // A failed unregister before registering is ignored too.
  f.hotkeys.fail_next_unregister_all("cannot unregister");
  EXPECT_TRUE(enable_shortcuts_command(f.app()));
}

TEST(ShortcutRegister, NoHotKeyServiceIsAnErrorNotACrash) {
  ShortcutFixture f;
  f.app().platform().hotkeys = nullptr;
  EXPECT_FALSE(enable_shortcuts_command(f.app()));
  EXPECT_EQ(clear_shortcuts_command(f.app()).value(), Json(nullptr));
  f.app().platform().hotkeys = &f.hotkeys;
}

TEST(ShortcutRegister, ReRegistrationsRunOneAtATime) {
  // Both sets hold Ctrl+Alt+Z: interleaved steps would register it twice,
  // which the service refuses.
  ShortcutFixture f;
  std::atomic<int> failures{0};
  auto run = [&](const char* snipe, const char* screen) {
    for (int i = 0; i < 200; ++i) {
      if (!update_shortcuts_command(f.app(), "Ctrl+Alt+Z", snipe, screen)) ++failures;
    }
  };
  std::thread a(run, "Ctrl+Alt+S", "Ctrl+Alt+T");
  std::thread b(run, "Alt+S", "Alt+T");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto now = f.hotkeys.registered();
  EXPECT_TRUE(now == ids({"Ctrl+Alt+Z", "Ctrl+Alt+S", "Ctrl+Alt+T"}) || now == ids({"Ctrl+Alt+Z", "Alt+S", "Alt+T"}));
}

TEST(ShortcutRegister, AnotherApplicationsRegistrationDoesNotWaitForThisOne) {
  // The first unregistering of one application waits until the test lets
  // it go (what the hook holds outlives the applications).
  std::promise<void> entered, release;
  std::shared_future<void> release_seen = release.get_future().share();
  bool first = true;
  ShortcutFixture held, other;
  held.hotkeys.on_unregister_all([&] {
    if (std::exchange(first, false)) {
      entered.set_value();
      release_seen.wait();
    }
  });
  std::thread a([&] { (void)enable_shortcuts_command(held.app()); });
  entered.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return enable_shortcuts_command(other.app()); });
  const bool finished = b.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  a.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(other.hotkeys.registered(), kDefaults);
}

TEST(ShortcutPress, EachPressStartsExactlyOneGrabOrTask) {
  ShortcutFixture f;
  ASSERT_TRUE(enable_shortcuts_command(f.app()));
  EXPECT_TRUE(f.hotkeys.fire(kDefaults[0], HotkeyState::Released));
  EXPECT_EQ(f.grabs(), 0);
  f.hotkeys.fire(kDefaults[0], HotkeyState::Pressed);
  f.hotkeys.fire(kDefaults[0], HotkeyState::Pressed);
  EXPECT_EQ(f.grabs(), 2);
  EXPECT_EQ(f.tasks(), 0u);

  f.hotkeys.fire(kDefaults[1], HotkeyState::Released);
  f.hotkeys.fire(kDefaults[2], HotkeyState::Released);
  EXPECT_EQ(f.tasks(), 0u);
  f.hotkeys.fire(kDefaults[1], HotkeyState::Pressed);
  f.hotkeys.fire(kDefaults[2], HotkeyState::Pressed);
  EXPECT_EQ(f.tasks(), 2u);
  EXPECT_EQ(f.grabs(), 2);
}

TEST(ShortcutPress, AFiredShortcutOtherThanTheHeldOneStartsNothing) {
  ShortcutFixture f;
  ASSERT_TRUE(enable_shortcuts_command(f.app()));
  platform::HotkeyEvent other{platform::kHotkeyModControl, 'Z', id("Ctrl+Z"), HotkeyState::Pressed};
  f.hotkeys.fire_event(kDefaults[0], other);
  f.hotkeys.fire_event(kDefaults[1], other);
  EXPECT_EQ(f.grabs(), 0);
  EXPECT_EQ(f.tasks(), 0u);

  auto held = parse_shortcut("Ctrl+Alt+Z").value();
  on_summon_shortcut(f.app(), held, held, HotkeyState::Pressed);
  EXPECT_EQ(f.grabs(), 1);
}

}  // namespace
}  // namespace qarn
