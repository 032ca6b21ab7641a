/*
 * Pins down how a window label turns into a window. ensure_window hands back the window open under
 * the label or creates it from its definition, and an unknown label or a failed creation comes
 * back as an error text. The tests that open windows make their own ShellFixture, which starts
 * with main open and whose fake host records creations and can be told to fail the next one. The
 * definitions themselves are compared field by field with expected values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bridge/app_config.hpp"
#include "support/window_test_support.hpp"
#include "windows/window_definitions.hpp"
#include "windows/window_registry.hpp"

namespace qarn {
namespace {

using testing::ShellFixture;

// Labels are matched exactly: "Settings" and "main-2" fail although "settings" and "main" are
// known. A failure of the host keeps its own text behind the window it concerns, so "no display"
// turns into "create window 'history': no display".
TEST(Registry, ErrorsAsATable) {
  struct Case {
    const char* label;
    const char* create_failure;
    const char* error;
  } cases[] = {
      {"Settings", nullptr, "unknown window label: Settings"},
      {"main-2", nullptr, "unknown window label: main-2"},
      {"", nullptr, "unknown window label: "},
      {"history", "no display", "create window 'history': no display"},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    // The fixture's own main window goes first, so the count of zero below shows that the failed
    // request left no window behind.
    f.host().remove_window("main");
    if (c.create_failure) f.host().fail_next_create(c.create_failure);
    auto r = ensure_window(f.app(), c.label);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(f.host().windows().size(), 0u);
  }
}

// main has a definition as well, yet ensure_window gives it back just while it is open. Once it is
// destroyed, the same label gets the error of an unknown one instead of a new window.
TEST(Registry, MainIsReturnedWhileOpenButNeverCreated) {
  ShellFixture f;
  auto r = ensure_window(f.app(), "main");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->label(), "main");
  (*r)->destroy();
  auto gone = ensure_window(f.app(), "main");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "unknown window label: main");
}

TEST(Registry, AFailedCreationIsRetriedFromScratch) {
  ShellFixture f;
  f.host().fail_next_create("busy");
  ASSERT_FALSE(ensure_window(f.app(), "settings"));
  auto r = ensure_window(f.app(), "settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(f.host().created().size(), 1u);
}

TEST(Registry, CreatesHiddenFromTheDefinitionAndReusesTheWindow) {
  ShellFixture f;
  for (const char* label : {"screen-translate", "flyout", "sniper", "history", "updater", "settings"}) {
    auto a = ensure_window(f.app(), label);
    ASSERT_TRUE(a) << label;
    EXPECT_FALSE((*a)->is_visible().value()) << label;
    auto b = ensure_window(f.app(), label);
    ASSERT_TRUE(b);
    // The result wraps a shared_ptr, so a->get() is the window's address while (*a)-> reaches the
    // window itself; equal addresses mean the second request made nothing new.
    EXPECT_EQ(a->get(), b->get());
    const auto& cfg = f.host().fake_window(label)->config();
    EXPECT_EQ(cfg.label, label);
    EXPECT_EQ(cfg.url, "index.html");
    EXPECT_FALSE(cfg.decorations);
    EXPECT_FALSE(cfg.visible);
  }
  EXPECT_EQ(f.host().created().size(), 6u);
}

// Definitions are compared as whole structs, so a field left out below has to keep its default in
// the real definition too. Changing a window's definition therefore means changing its expected
// value here.
TEST(Registry, DefinitionsHoldEveryValue) {
  using platform::WindowConfig;
  const std::array<std::uint8_t, 4> clear{0, 0, 0, 0};
  // Every field that differs from the framework's defaults, per window.
  WindowConfig main_window{.label = "main",
                           .title = "Qarn",
                           .width = 520,
                           .height = 500,
                           .min_width = 500,
                           .min_height = 450,
                           .max_width = 1000,
                           .max_height = 1000,
                           .center = true,
                           .visible = false,
                           .decorations = false,
                           .always_on_top = true};
  WindowConfig flyout{.label = "flyout",
                      .title = "",
                      .width = 1,
                      .height = 1,
                      .visible = false,
                      .decorations = false,
                      .transparent = true,
                      .always_on_top = true,
                      .skip_taskbar = true,
                      .shadow = false,
                      .resizable = false,
                      .background_color = clear};
  WindowConfig sniper{.label = "sniper",
                      .title = "Qarn Sniper",
                      .visible = false,
                      .decorations = false,
                      .transparent = true,
                      .always_on_top = true,
                      .skip_taskbar = true,
                      .fullscreen = true,
                      .shadow = false,
                      .background_color = clear};
  WindowConfig screen = sniper;
  screen.label = "screen-translate";
  screen.title = "";
  WindowConfig history{.label = "history",
                       .title = "Qarn History",
                       .min_width = 450,
                       .min_height = 600,
                       .max_width = 450,
                       .max_height = 600,
                       .center = true,
                       .visible = false,
                       .decorations = false,
                       .always_on_top = true,
                       .skip_taskbar = true};
  WindowConfig settings{.label = "settings",
                        .title = "Qarn Settings",
                        .min_width = 800,
                        .min_height = 820,
                        .max_width = 800,
                        .max_height = 820,
                        .center = true,
                        .visible = false,
                        .decorations = false};
  WindowConfig updater{.label = "updater",
                       .title = "Qarn Update",
                       .width = 400,
                       .height = 300,
                       .min_width = 400,
                       .min_height = 300,
                       .max_width = 400,
                       .max_height = 300,
                       .center = true,
                       .visible = false,
                       .decorations = false,
                       .always_on_top = true,
                       .resizable = false};
  const std::vector<WindowConfig> expected = {main_window, flyout, sniper, screen, history, settings, updater};
  // With equal sizes and seven different labels, each found below, an extra definition cannot go
  // unnoticed. The order of the definitions is not compared.
  ASSERT_EQ(window_definitions().size(), expected.size());
  for (const auto& want : expected) {
    const WindowConfig* got = window_definition(want.label);
    ASSERT_NE(got, nullptr) << want.label;
    EXPECT_EQ(*got, want) << want.label;
    EXPECT_EQ(got->url, "index.html") << want.label;
  }
  EXPECT_EQ(window_definition("Main"), nullptr);
  // The framework's defaults where a definition gives none.
  EXPECT_EQ(window_definition("settings")->width, 800);
  EXPECT_EQ(window_definition("settings")->height, 600);
  EXPECT_TRUE(window_definition("settings")->shadow);
  EXPECT_TRUE(window_definition("history")->resizable);
  // `main` comes from the built-in configuration, the same definition.
  EXPECT_EQ(config::build_app_config().windows, std::vector<WindowConfig>{main_window});
}

TEST(Registry, ARecreatedWindowUsesTheSameDefinition) {
  ShellFixture f;
  auto first = ensure_window(f.app(), "sniper");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->destroy());
  auto second = ensure_window(f.app(), "sniper");
  ASSERT_TRUE(second);
  // first still owns the destroyed window, so its address cannot be reused, and differing pointers
  // prove that a new object was made.
  EXPECT_NE(first->get(), second->get());
  auto created = f.host().created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].title, created[1].title);
  EXPECT_TRUE(created[1].fullscreen);
}

// Eight threads ask for a window that does not exist yet. One creation and one shared address mean
// that looking for the window and creating it act as one step between threads.
TEST(Registry, SimultaneousFirstRequestsGetOneWindow) {
  ShellFixture f;
  // Sized up front and never resized: each thread writes its own slot, with i captured by value
  // because the loop goes on changing it, so the slots need no lock.
  std::vector<std::shared_ptr<platform::Window>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = ensure_window(f.app(), "history").value(); });
  // Joining comes before the checks: it makes the slots' writes visible here, and destroying a
  // thread that is still joinable would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.host().created().size(), 1u);
  for (auto& w : got) EXPECT_EQ(w.get(), got[0].get());
}

}  // namespace
}  // namespace qarn
