// Escape pressed through the X server in every window and state a user
// meets, on the real desktop with the real interface and core: where the
// view has something of its own to close (a running translation, the
// explanation pane, a pinned word, a history drawer, a shortcut being
// recorded) one Escape closes only that and the window stays; where it has
// nothing, the window hides (or the updater closes) and keeps what was typed.
// Also: main, widened by Explain and hidden, opens centred on the next summon.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bridge/embedded_assets.hpp"
#include "core/events.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"
#include "windows/window_commands.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

constexpr const char* kPublicKey = "anon-escape-flow-key";
// A text the backend stand-in never answers: the translation runs until it is cancelled.
constexpr const char* kHanging = "please hang on";

class EscapeFlow : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (testing::sh("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    ASSERT_NE(backend_.port(), 0);
    backend_.set_handler([](const fakes::RecordedRequest& r) {
      if (r.body.find(kHanging) != std::string::npos) return fakes::ScriptedReply::faulty(fakes::Fault::stall_before_reply);
      // Every action gets one document: the translation with its one keyword, and the explanation.
      const Json result = {{"translation", "hello world"},
                           {"explanation", "A greeting to everyone."},
                           {"detected_source_lang", "English"},
                           {"hazard_level", "none"},
                           {"hazard_reason", ""},
                           {"keywords", Json::array({{{"word", "hello"},
                                                      {"definition", "a greeting"},
                                                      {"synonyms", Json::array({"hi"})}}})}};
      return fakes::ScriptedReply::json(200, to_json_text(Json{{"result", to_json_text(result)}}));
    });
    // A stored target that the settings page shows once its store has loaded: a choice made
    // there before that would be overwritten by the load.
    std::filesystem::create_directories(dir() / "data");
    std::filesystem::permissions(dir() / "data", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::ofstream(dir() / "data" / "mirel_focus.json") << R"({"target_lang": "German"})";
    std::filesystem::permissions(dir() / "data" / "mirel_focus.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    testing::DesktopStart s;
    s.assets = embedded_assets();
    config::BackendConfigSources b;
    b.build_url = backend_.base_url();
    b.build_public_key = kPublicKey;
    s.backend_sources = b;
    // The updater asks a feed that has nothing: it ends in a state that can be closed.
    s.update_feed = backend_.base_url() + "/feed.json";
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    // Wakes the stalled request, so the program ends without waiting for it.
    backend_.stop();
    stop_desktop();
  }

  static const char* title_of(const std::string& label) {
    if (label == "main") return "^Qarn$";
    if (label == "history") return "^Qarn History$";
    if (label == "settings") return "^Qarn Settings$";
    return "^Qarn Update$";
  }

  // One Escape from the keyboard, into the window with the input focus.
  void press_escape(const std::string& label) {
    ASSERT_EQ(testing::run_pumping({"xdotool", "search", "--sync", "--onlyvisible", "--name", title_of(label),
                                    "windowfocus", "--sync"}),
              0)
        << label;
    ASSERT_EQ(testing::run_pumping({"xdotool", "key", "Escape"}), 0);
  }

  void show_main() {
    if (!visible("main")) commands::show_main_where_user_works(app(), window("main"));
    ASSERT_TRUE(pump_until([&] { return visible("main"); }, 10000));
    app().flags().sticky.store(true);
    ASSERT_TRUE(until("main", view("main")));
  }
  void translate(const std::string& text) {
    type("main", "textarea", text);
    click("main", "[data-main-button]");
  }
  // Main shows the answered translation of its input.
  void translated() {
    show_main();
    if (run("main", "!!document.querySelector('[data-word-popup]')") == "true") return;
    translate("hello there");
    ASSERT_TRUE(until("main", "document.querySelector('[data-word-popup]')")) << run("main", "document.body.innerText");
  }
  void show_history() {
    if (!visible("history")) {
      ASSERT_TRUE(commands::open_history_window(app()));
    }
    ASSERT_TRUE(pump_until([&] { return visible("history"); }, 10000));
    ASSERT_TRUE(until("history", "document.querySelector('[data-entry]')")) << run("history", "document.body.innerText");
  }
  void show_settings() {
    if (!visible("settings")) {
      ASSERT_TRUE(commands::open_settings_window(app()));
    }
    ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 10000));
    ASSERT_TRUE(until("settings", "document.querySelector('[data-recorder=\"summon\"]')"));
    ASSERT_TRUE(
        until("settings", "document.querySelector('[data-section=\"translation\"]')?.textContent.includes('German')"));
  }

  fakes::LoopbackServer backend_;
};

struct EscapeCase {
  const char* state;
  const char* label;
  // Brings the window into the state; the page's condition that it is there.
  std::function<void()> prepare;
  const char* in_state;
  // What one Escape leaves: the window still shown or not, and the page's condition after it.
  bool stays;
  const char* after;
};

TEST_F(EscapeFlow, OneEscapeClosesWhatTheViewHasOpenElseHidesTheWindow) {
  const std::vector<EscapeCase> cases = {
      {"main idle", "main", [this] { show_main(); }, "document.activeElement !== document.body", false,
       "true"},
      {"main translating", "main",
       [this] {
         show_main();
         translate(kHanging);
       },
       "document.querySelector('[aria-label=\"Cancel translation\"]')", true,
       "!document.querySelector('[aria-label=\"Cancel translation\"]')"},
      {"main explain pane", "main",
       [this] {
         translated();
         click("main", "button[title=\"Contextual learning\"]");
       },
       "document.querySelector('[data-pane]')?.textContent.includes('A greeting to everyone.')", true,
       "!document.querySelector('[data-pane]')"},
      {"main word popup pinned", "main",
       [this] {
         translated();
         click("main", "[data-word-popup]");
       },
       "document.querySelector('[role=\"tooltip\"]')?.textContent.includes('pinned')", true,
       "!document.querySelector('[role=\"tooltip\"]')"},
      {"history list", "history", [this] { show_history(); }, "!document.querySelector('[data-drawer]')",
       false, "true"},
      {"history drawer", "history",
       [this] {
         show_history();
         click("history", "[data-entry] [data-field=\"explanation\"]");
       },
       "document.querySelector('[data-drawer]')?.textContent.includes('A greeting to everyone.')", true,
       "!document.querySelector('[data-drawer]') && document.querySelector('[data-entry]')"},
      {"history search", "history",
       [this] {
         show_history();
         type("history", "input[aria-label=\"Search\"]", "hello");
       },
       "document.activeElement === document.querySelector('input[aria-label=\"Search\"]')", false,
       "document.querySelector('input[aria-label=\"Search\"]').value === 'hello'"},
      {"settings field focused", "settings",
       [this] {
         show_settings();
         click("settings", "[data-provider=\"groq\"]");
         type("settings", "input[aria-label=\"Model ID\"]", "my-model");
       },
       "document.activeElement === document.querySelector('input[aria-label=\"Model ID\"]') && "
       "document.activeElement.value === 'my-model'",
       false,
       "document.querySelector('input[aria-label=\"Model ID\"]').value === 'my-model'"},
      {"settings recorder open", "settings",
       [this] {
         show_settings();
         click("settings", "[data-recorder=\"summon\"] button[aria-label=\"Summon Ghost shortcut\"]");
       },
       "document.querySelector('[data-recorder=\"summon\"]').textContent.includes('Press combination')", true,
       "!document.querySelector('[data-recorder=\"summon\"]').textContent.includes('Press combination')"},
      {"updater", "updater",
       [this] {
         ASSERT_TRUE(commands::open_updater(app()));
         ASSERT_TRUE(pump_until([&] { return visible("updater"); }, 10000));
       },
       "['error', 'upToDate', 'ready'].includes(document.querySelector('[data-view=\"updater\"]')?."
       "dataset.state)",
       false, "true"},
  };

  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    c.prepare();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(until(c.label, c.in_state)) << c.state << ": " << run(c.label, "document.body.innerText");
    press_escape(c.label);
    // Long enough for a hide that should not come.
    const bool gone = pump_until([&] { return !visible(c.label); }, c.stays ? 1500 : 5000);
    std::string page = window(c.label) ? run(c.label, "!!(" + std::string(c.after) + ")") : "no window";
    if (gone == c.stays || (page != "true" && page != "no window"))
      wrong.push_back(fmt::format("{}: the window {} ({}; its fields: {})", c.state, gone ? "went away" : "stayed",
                                  page == "true" ? "the page as expected" : "the page: " + page,
                                  window(c.label) ? run(c.label, "JSON.stringify([...document.querySelectorAll('input')]"
                                                                 ".map(i => [i.getAttribute('aria-label'), i.type === 'password' ? '' : i.value]))")
                                                  : "none"));
  }
  std::string list;
  for (const auto& w : wrong) list += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << cases.size() << " states went wrong:" << list;
  app().flags().sticky.store(false);
}

// Main hidden with the explanation open, then summoned with a new text: the
// pane closes as the new translation starts and main narrows again, centred
// on the display as a summon opens it (one 1920 px display here).
TEST_F(EscapeFlow, MainWidenedByExplainOpensCentredOnTheNextSummon) {
  ASSERT_NO_FATAL_FAILURE(translated());
  auto main = window("main");
  auto centre = [&] {
    auto at = main->outer_position();
    auto size = main->outer_size();
    return at && size ? at->x + static_cast<int>(size->width) / 2 : -1;
  };
  auto width = [&] { return main->outer_size() ? static_cast<int>(main->outer_size()->width) : 0; };
  const int narrow = width();
  click("main", "button[title=\"Contextual learning\"]");
  ASSERT_TRUE(until("main", "document.querySelector('[data-pane]')?.textContent.includes('A greeting to everyone.')"));
  ASSERT_TRUE(pump_until([&] { return width() > narrow; }, 20000)) << "Explain did not widen main";
  click("main", "button[title=\"Minimize\"]");
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }, 5000));

  commands::show_main_where_user_works(app(), main);
  ASSERT_TRUE(emit_event(app(), "ghost-shown", Json("good morning")));
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 5000));
  ASSERT_TRUE(until("main", "!document.querySelector('[data-pane]')"));
  ASSERT_TRUE(pump_until([&] { return width() == narrow; }, 20000))
      << width() << " wide, was " << narrow << "; the page: "
      << run("main", "JSON.stringify([window.innerWidth, document.hidden, document.querySelector('textarea').value, "
                     "document.querySelector('[data-translation]')?.textContent ?? null])");
  pump_until([] { return false; }, 500);
  EXPECT_NEAR(centre(), 960, 2) << "main at " << main->outer_position()->x << ", " << width() << " wide";
  app().flags().sticky.store(false);
}

}  // namespace
}  // namespace qarn

#endif
