#include <gtest/gtest.h>

#include <thread>

#include "windows/window_registry.hpp"
#include "support/window_test_support.hpp"

namespace qarn {
namespace {

using testing::ShellFixture;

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
    f.host().remove_window("main");
    if (c.create_failure) f.host().fail_next_create(c.create_failure);
    auto r = ensure_window(f.app(), c.label);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.host().windows().size(), 0u);
  }
}

TEST(Registry, MainIsReturnedWhileOpenButNeverCreated) {
  ShellFixture f;
  auto r = ensure_window(f.app(), "main");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->label(), "main");
  (*r)->destroy();
  auto gone = ensure_window(f.app(), "main");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "unknown window label: main");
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
    EXPECT_EQ(a->get(), b->get());
    const auto& cfg = f.host().fake_window(label)->config();
    EXPECT_EQ(cfg.label, label);
    EXPECT_EQ(cfg.url, "index.html");
    EXPECT_FALSE(cfg.decorations);
    EXPECT_FALSE(cfg.visible);
  }
  EXPECT_EQ(f.host().created().size(), 6u);
}

TEST(Registry, DefinitionsHoldTheirKeysInOrder) {
  auto keys = [](std::string_view label) {
    std::string out;
    const Json def = *window_definition(label);
    for (auto& [k, v] : def.items()) out += k + "=" + to_json_text(v) + " ";
    return out;
  };
  EXPECT_EQ(keys("flyout"),
            "title=\"\" visible=false decorations=false transparent=true alwaysOnTop=true skipTaskbar=true "
            "resizable=false shadow=false width=1 height=1 backgroundColor=[0,0,0,0] ");
  EXPECT_EQ(keys("updater"),
            "title=\"Qarn Update\" width=400 minWidth=400 maxWidth=400 height=300 minHeight=300 maxHeight=300 "
            "visible=false decorations=false alwaysOnTop=true skipTaskbar=false transparent=false center=true "
            "resizable=false ");
  EXPECT_EQ(keys("sniper"),
            "title=\"Qarn Sniper\" visible=false decorations=false transparent=true alwaysOnTop=true "
            "skipTaskbar=true fullscreen=true shadow=false backgroundColor=[0,0,0,0] ");
  EXPECT_FALSE(window_definition("main"));
  auto settings = build_window_config("settings", *window_definition("settings"));
  EXPECT_EQ(settings.min_width, 800);
  EXPECT_EQ(settings.max_height, 820);
  EXPECT_EQ(settings.width, 800);  // the default size where the definition gives none
  EXPECT_FALSE(settings.always_on_top);
  EXPECT_TRUE(settings.center);
}

TEST(Registry, ARecreatedWindowUsesTheSameDefinition) {
  ShellFixture f;
  auto first = ensure_window(f.app(), "sniper");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->destroy());
  auto second = ensure_window(f.app(), "sniper");
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get());
  auto created = f.host().created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].title, created[1].title);
  EXPECT_TRUE(created[1].fullscreen);
}

TEST(Registry, SimultaneousFirstRequestsGetOneWindow) {
  ShellFixture f;
  std::vector<std::shared_ptr<platform::Window>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = ensure_window(f.app(), "history").value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.host().created().size(), 1u);
  for (auto& w : got) EXPECT_EQ(w.get(), got[0].get());
}

TEST(WindowConfigReading, RefusesUnknownKeysAndBadTypes) {
  EXPECT_EQ(platform::window_config_from_json(Json{{"wdth", 3}}).error(),
            "unknown field `wdth` in a window configuration");
  EXPECT_FALSE(platform::window_config_from_json(Json{{"visible", "no"}}));
  EXPECT_FALSE(platform::window_config_from_json(Json{{"backgroundColor", {0, 0, 256, 0}}}));
  EXPECT_FALSE(platform::window_config_from_json(Json::array()));
}

}  // namespace
}  // namespace qarn
