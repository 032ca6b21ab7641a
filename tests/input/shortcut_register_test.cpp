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
  ASSERT_TRUE(answer) << answer.error();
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
  EXPECT_EQ(enabled.error(), "Unsupported key: ");

  auto updated = update_shortcuts_command(f.app(), "Ctrl+Alt+Z", "Ctrl+F1", "Ctrl+Alt+T");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Unsupported key: F1");

  init_shortcuts(f.app());  // the same failure, dropped
  EXPECT_EQ(f.hotkeys.unregister_all_calls(), unregisters);
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Q", "Ctrl+W", "Ctrl+E"}));
}

TEST(ShortcutRegister, ARefusedShortcutIsReportedAndTheOthersStillRegister) {
  ShortcutFixture f;
  f.hotkeys.refuse(id("Ctrl+Alt+Z"), "hot key held by another program");
  ASSERT_TRUE(update_shortcuts_command(f.app(), "Ctrl+Q", "Ctrl+W", "Ctrl+E"));  // unaffected
  auto refused = update_shortcuts_command(f.app(), "Ctrl+Alt+Z", "Ctrl+Alt+S", "Ctrl+Alt+T");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "hot key held by another program");
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Alt+S", "Ctrl+Alt+T"}));

  f.hotkeys.clear_refusals();
  f.hotkeys.refuse(id("Ctrl+Alt+S"), "taken");
  f.hotkeys.refuse(id("Ctrl+Alt+T"), "taken too");
  auto partly = update_shortcuts_command(f.app(), "Ctrl+Alt+Z", "Ctrl+Alt+S", "Ctrl+Alt+T");
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error(), "taken");  // the first refusal
  EXPECT_EQ(f.hotkeys.registered(), ids({"Ctrl+Alt+Z"}));
  // The one that did register still works.
  f.hotkeys.fire(id("Ctrl+Alt+Z"), HotkeyState::Pressed);
  EXPECT_EQ(f.grabs.load(), 1);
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
  uninstall_log_sink_for_tests();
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

// Its first unregistering waits until the test lets it go.
struct HeldHotkeys : platform::fake::FakeHotkeyService {
  std::promise<void> entered, release;
  std::shared_future<void> release_seen = release.get_future().share();
  bool first = true;
  Status unregister_all_hotkeys() override {
    if (std::exchange(first, false)) {
      entered.set_value();
      release_seen.wait();
    }
    return FakeHotkeyService::unregister_all_hotkeys();
  }
};

TEST(ShortcutRegister, AnotherApplicationsRegistrationDoesNotWaitForThisOne) {
  HeldHotkeys hotkeys;
  ShortcutFixture held, other;
  held.app().platform().hotkeys = &hotkeys;
  std::thread a([&] { (void)enable_shortcuts_command(held.app()); });
  hotkeys.entered.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return enable_shortcuts_command(other.app()); });
  const bool finished = b.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  hotkeys.release.set_value();
  a.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(other.hotkeys.registered(), kDefaults);
}

TEST(ShortcutPress, EachPressStartsExactlyOneGrabOrTask) {
  ShortcutFixture f;
  ASSERT_TRUE(enable_shortcuts_command(f.app()));
  EXPECT_TRUE(f.hotkeys.fire(kDefaults[0], HotkeyState::Released));
  EXPECT_EQ(f.grabs.load(), 0);
  f.hotkeys.fire(kDefaults[0], HotkeyState::Pressed);
  f.hotkeys.fire(kDefaults[0], HotkeyState::Pressed);
  EXPECT_EQ(f.grabs.load(), 2);
  EXPECT_TRUE(f.tasks.empty());

  f.hotkeys.fire(kDefaults[1], HotkeyState::Released);
  f.hotkeys.fire(kDefaults[2], HotkeyState::Released);
  EXPECT_TRUE(f.tasks.empty());
  f.hotkeys.fire(kDefaults[1], HotkeyState::Pressed);
  f.hotkeys.fire(kDefaults[2], HotkeyState::Pressed);
  EXPECT_EQ(f.tasks.size(), 2u);
  EXPECT_EQ(f.grabs.load(), 2);
}

TEST(ShortcutPress, AFiredShortcutOtherThanTheHeldOneStartsNothing) {
  ShortcutFixture f;
  ASSERT_TRUE(enable_shortcuts_command(f.app()));
  platform::HotkeyEvent other{platform::kHotkeyModControl, 'Z', id("Ctrl+Z"), HotkeyState::Pressed};
  f.hotkeys.fire_event(kDefaults[0], other);
  f.hotkeys.fire_event(kDefaults[1], other);
  EXPECT_EQ(f.grabs.load(), 0);
  EXPECT_TRUE(f.tasks.empty());

  auto held = parse_shortcut("Ctrl+Alt+Z").value();
  on_summon_shortcut(f.app(), held, held, HotkeyState::Pressed);
  EXPECT_EQ(f.grabs.load(), 1);
}

}  // namespace
}  // namespace qarn
