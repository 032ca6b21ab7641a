// Typing by hand into the real settings window: an own key and a custom tone,
// typed through the X server at 15 ms and at 120 ms a character while the
// real core saves them, arrive whole in the keyring and in the settings file;
// also for a signed-in user whose settings upload hangs at the backend. The
// window offers the acceleration switch this desktop honours.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "backend_process.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"
#include "net/http_client.hpp"
#include "util/ordered_json.hpp"
#include "windows/tray.hpp"
#include "windows/window_commands.hpp"

#if defined(QARN_HAVE_ASSETS)

namespace qarn {
namespace {

namespace fs = std::filesystem;
using platform::gtk::pump_until;

constexpr const char* kPublicKey = "anon-typing-flow-key";
constexpr const char* kKey = "gsk_rnge1490fA7bQ2mZx9Lp4Kt8Ws";  // 30 characters
constexpr const char* kTone = "Gruff pirate captain";           // the field takes 20

// Param: whether the user is signed in with the backend's settings upload hanging.
class TypingFlow : public testing::DesktopShellTest<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    if (testing::sh("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    ASSERT_TRUE(backend_.start(kPublicKey)) << "the fake backend did not start (node and the web sources are needed)";
    if (GetParam()) {
      // A finished sign-in left its session in the keyring; the backend then stops answering uploads.
      auto session = fake("/__fake/session", "{}");
      ASSERT_TRUE(session.is_object() && session.contains("access_token")) << to_json_text(session);
      ASSERT_TRUE(testing::flow_keyring().credential_set("qarn-desktop", "backend_session", to_json_text(session)));
      fake("/__fake/mode", R"({"syncHang": true})");
    }
    // A stored target the page shows only once its store has loaded: a choice made before that
    // would be overwritten by the load.
    fs::create_directories(dir() / "data");
    fs::permissions(dir() / "data", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir() / "data" / "mirel_focus.json") << R"({"target_lang": "German"})";
    fs::permissions(dir() / "data" / "mirel_focus.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    auto started = start_desktop(backend_.desktop(kPublicKey));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    testing::forget_secrets({"byok_api_key_groq", "backend_session"});
    stop_desktop();
  }

  Json fake(const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = backend_.url() + path;
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    auto res = http_send(*http_, req);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  std::string run(const std::string& script) { return DesktopShellTest::run("settings", script); }
  bool until(const std::string& condition, int ms = 20000) {
    return DesktopShellTest::until("settings", condition, ms);
  }
  // The field takes the keyboard focus, and the keys come through the X server at a person's pace.
  void type_into(const std::string& selector, const std::string& text, int delay_ms) {
    ASSERT_TRUE(until("document.querySelector(" + q(selector) + ")")) << selector;
    // Selected, so that the keys replace what an earlier round typed.
    run("document.querySelector(" + q(selector) + ").select(); 1");
    ASSERT_TRUE(until("document.activeElement === document.querySelector(" + q(selector) + ")"));
    ASSERT_EQ(
        testing::run_pumping({"xdotool", "search", "--sync", "--name", "^Qarn Settings$", "windowfocus", "--sync"}), 0);
    ASSERT_EQ(testing::run_pumping({"xdotool", "type", "--delay", std::to_string(delay_ms), "--", text}), 0);
  }
  // The middle of the element on the screen, as the page lays it out now.
  std::pair<int, int> on_screen(const std::string& selector) {
    auto pos = window("settings")->inner_position();
    Json r = Json::parse(run("(() => { const r = document.querySelector(" + q(selector) +
                             ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"),
                         nullptr, false);
    if (!pos || !r.is_array()) return {-1, -1};
    return {pos->x + static_cast<int>(r[0].get<double>()), pos->y + static_cast<int>(r[1].get<double>())};
  }
  std::string stored_tone() {
    Json j = Json::parse(settings_text(), nullptr, false);
    return j.is_object() ? j.value("custom_prompt", "") : "";
  }

  testing::FakeBackend backend_;
  std::shared_ptr<HttpClient> http_ = new_http_client();
};

TEST_P(TypingFlow, AKeyAndACustomToneTypedByHandArriveWhole) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  DesktopShellTest::run("main",
                        "window.webkit.messageHandlers.invoke.postMessage({cmd: 'open_settings', args: {}}); 1");
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  ASSERT_TRUE(until("document.querySelector('[data-section=\"translation\"]')?.textContent.includes('German')"))
      << run("document.body.innerText");
  // This desktop's web view honours the acceleration setting, so its switch is offered.
  EXPECT_EQ(run("!!document.querySelector('[data-switch=\"Hardware Acceleration\"]')"), "true")
      << run("navigator.userAgent");
  if (GetParam()) {
    ASSERT_TRUE(until("document.querySelector('[data-account-name]')")) << run("document.body.innerText");
  }
  run("document.querySelector('[data-provider=\"groq\"]').click(); 1");
  run("document.querySelector('[data-tone=\"custom\"]').click(); 1");

  for (int delay : {15, 120}) {
    SCOPED_TRACE(delay);
    const std::string key = kKey + std::to_string(delay);
    type_into("input[type=\"password\"]", key, delay);
    EXPECT_TRUE(pump_until([&] { return testing::keyring_secret("byok_api_key_groq") == key; }, 20000))
        << "the keyring holds " << testing::keyring_secret("byok_api_key_groq");
    EXPECT_EQ(run("document.querySelector('input[type=\"password\"]').value"), q(key));

    const std::string tone = std::string(kTone).substr(0, delay == 15 ? 20 : 19);
    type_into("input[aria-label=\"Custom Tone\"]", tone, delay);
    EXPECT_TRUE(pump_until([&] { return stored_tone() == tone; }, 20000))
        << "the settings file holds " << stored_tone();
    // Saved without waiting for an upload to give up.
    EXPECT_EQ(run("(localStorage.getItem('qarn_log_buffer') || '').includes('Cloud Sync Error:')"), "false");
    EXPECT_EQ(run("document.querySelector('input[aria-label=\"Custom Tone\"]').value"), q(tone));
  }
  if (GetParam()) {
    // The uploads were taken and hang; the saves did not wait for them.
    HttpRequest req;
    req.url = backend_.url() + "/__fake/state";
    auto res = http_send(*http_, req);
    ASSERT_TRUE(res);
    EXPECT_FALSE(Json::parse(res->body, nullptr, false)["synced"].empty());
  }
  // Nothing of the key outside the keyring.
  EXPECT_EQ(data_files_holding(kKey), std::vector<std::string>{});
  app().flags().sticky.store(false);
}

// A key typed fast and the model field clicked 0.3 s after the last key, as
// a user moves on: every key stays in the key field, none reaches the model.
TEST_P(TypingFlow, KeysTypedJustBeforeAClickOnTheNextFieldStayInTheirField) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  if (GetParam()) {
    ASSERT_TRUE(until("document.querySelector('[data-account-name]')")) << run("document.body.innerText");
  }
  // Once the store has loaded: a choice made before that would be overwritten by the load.
  ASSERT_TRUE(until("document.querySelector('[data-section=\"translation\"]')?.textContent.includes('German')"));
  run("document.querySelector('[data-provider=\"groq\"]').click(); 1");
  ASSERT_TRUE(until("document.querySelector('input[type=\"password\"]')"));
  const std::string model = "input[aria-label=\"Model ID\"]";
  for (int delay : {15, 40, 120}) {
    SCOPED_TRACE(delay);
    const std::string key = kKey + std::to_string(delay);
    run("{ const m = document.querySelector(" + q(model) + "); m.value = ''; " +
        "m.dispatchEvent(new Event('input', {bubbles: true})); } 1");
    ASSERT_NO_FATAL_FAILURE(type_into("input[type=\"password\"]", key, delay));
    pump_until([] { return false; }, 300);
    auto [x, y] = on_screen(model);
    ASSERT_EQ(testing::run_pumping({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
    EXPECT_TRUE(until("document.activeElement === document.querySelector(" + q(model) + ")"));
    EXPECT_TRUE(pump_until([&] { return testing::keyring_secret("byok_api_key_groq") == key; }, 20000))
        << "the keyring holds " << testing::keyring_secret("byok_api_key_groq");
    EXPECT_EQ(run("document.querySelector('input[type=\"password\"]').value"), q(key));
    EXPECT_EQ(run("document.querySelector(" + q(model) + ").value"), q(""));
  }
  app().flags().sticky.store(false);
}

// A custom tone typed by hand and the program ended at once, before the
// field's pause has saved it, as a logout does while the user types: the
// whole tone is in the settings file after the end. Signed out the end comes
// from the tray's Quit (on the event loop's thread), signed in as a signal
// brings it (on the watcher's thread).
TEST_P(TypingFlow, AToneTypedJustBeforeTheEndIsKept) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  ASSERT_TRUE(until("document.querySelector('[data-section=\"translation\"]')?.textContent.includes('German')"));
  run("document.querySelector('[data-tone=\"custom\"]').click(); 1");
  const std::string tone = "FastQuitZ";
  ASSERT_NO_FATAL_FAILURE(type_into("input[aria-label=\"Custom Tone\"]", tone, 15));
  // The last key has reached the page; its pause has not passed.
  ASSERT_TRUE(until("document.querySelector('input[aria-label=\"Custom Tone\"]').value === " + q(tone), 5000));
  std::thread watcher;
  if (GetParam()) {
    watcher = std::thread([this] { on_tray_menu(app(), "quit"); });
  } else {
    on_tray_menu(app(), "quit");
  }
  const auto code = testing::run_loop_to_its_end(host());
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(code) << "the end did not end the loop";
  EXPECT_EQ(*code, 0);
  shut_down(app());
  EXPECT_EQ(stored_tone(), tone);
}

INSTANTIATE_TEST_SUITE_P(Upload, TypingFlow, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "SignedInUploadHanging" : "SignedOut"; });

}  // namespace
}  // namespace qarn

#endif
