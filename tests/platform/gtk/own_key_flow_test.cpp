// A new user's way to an own key, on the real desktop with the real
// interface and the real core: Settings opened from main, a provider chosen,
// the key entered and tested against a loopback fake of that provider, a
// translation in main through it, the entry in History and its removal, and
// every window closed with Escape. The key ends in the keyring and nowhere in
// the data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "ai/provider_fake.hpp"
#include "ai/service_state.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

constexpr const char* kKey = "gsk-desktop-flow-7f3a9c";

class OwnKeyFlow : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    ASSERT_TRUE(fake_.ok());
    testing::DesktopStart s;
    s.assets = embedded_assets();
    s.keyring = true;
    s.ai = fake_.endpoints();
    s.trust = fake_.trust();
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    if (shell_) testing::forget_secrets({"byok_api_key_groq"});
    stop_desktop();
  }

  // Answers every chat request with translation.
  void answer_with(const std::string& translation) {
    const Json reply = {{"translation", translation},
                        {"detected_source_lang", "English"},
                        {"hazard_level", "none"},
                        {"hazard_reason", ""},
                        {"keywords", Json::array()}};
    fake_.server().set_handler([reply](const fakes::RecordedRequest&) {
      return testing::model_reply(testing::Wire::chat_completions, Json(to_json_text(reply)));
    });
  }

  // Settings (opened when needed): the groq key and model typed and saved.
  void enter_key(const std::string& api_key, const std::string& model) {
    if (!visible("settings")) {
      click("main", "button[title=\"Settings\"]");
      ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
    }
    ASSERT_TRUE(until("settings", "document.querySelector('[data-provider=\"groq\"]')"));
    click("settings", "[data-provider=\"groq\"]");
    type("settings", "input[type=\"password\"]", api_key);
    type("settings", "input[aria-label=\"Model ID\"]", model);
    key("settings", "input[aria-label=\"Model ID\"]", "Enter");
    ASSERT_TRUE(until("settings", "[...document.querySelectorAll('button')].some(b => b.textContent === 'Saved')"));
  }

  // Own keys on, once the key test has passed.
  void switch_own_keys_on() {
    ASSERT_TRUE(
        until("settings", "document.querySelector('[data-switch=\"Use My Own API Keys\"]:not([aria-disabled])')"));
    click("settings", "[data-switch=\"Use My Own API Keys\"]");
    ASSERT_TRUE(until("settings", "document.querySelector('[data-byok-features]')"));
  }

  // Main translates text; the reply shown is expected.
  void translate_in_main(const std::string& text, const std::string& expected) {
    type("main", "textarea", text);
    ASSERT_TRUE(until("main", "document.querySelector('textarea').value === " + q(text)));
    pump_until([] { return false; }, 300);
    key("main", "textarea", "Enter");
    ASSERT_TRUE(until("main",
                      "document.querySelector('[data-translation]') && "
                      "document.querySelector('[data-translation]').textContent.includes(" +
                          q(expected) + ")",
                      30000))
        << run("main", "document.body.innerText");
  }

  // Main pinned, the first key and model entered, tested and switched on,
  // and "Hello" translated with them.
  void translate_with_the_first_key() {
    answer_with("Bonjour");
    ASSERT_NO_FATAL_FAILURE(pin_main());
    ASSERT_NO_FATAL_FAILURE(enter_key(kKey, "llama-3.1-8b-instant"));
    click("settings", "[data-key-test]");
    ASSERT_NO_FATAL_FAILURE(switch_own_keys_on());
    ASSERT_NO_FATAL_FAILURE(translate_in_main("Hello", "Bonjour"));
  }

  testing::ProviderFake fake_;
};

TEST_F(OwnKeyFlow, ANewUserTranslatesWithAnOwnKeyAndTidiesUp) {
  answer_with("Bonjour tout le monde");

  // Pinned until Escape.
  ASSERT_NO_FATAL_FAILURE(pin_main());

  // Settings, from main's button.
  ASSERT_NO_FATAL_FAILURE(enter_key(kKey, "llama-3.1-8b-instant"));

  // The key test reaches the provider's fake with the key, and says so.
  click("settings", "[data-key-test]");
  ASSERT_TRUE(
      until("settings",
            "[...document.querySelectorAll('[data-toast-message]')].some(t => t.textContent === 'API key is valid.')"));
  ASSERT_EQ(fake_.server().requests().size(), 1u);
  EXPECT_EQ(fake_.server().requests()[0].target, "/openai/v1/chat/completions");
  EXPECT_EQ(fake_.server().requests()[0].header("Authorization"), std::string("Bearer ") + kKey);

  ASSERT_NO_FATAL_FAILURE(switch_own_keys_on());

  // Main hears the switch and translates through the own key.
  ASSERT_NO_FATAL_FAILURE(translate_in_main("Hello everyone", "Bonjour tout le monde"));
  ASSERT_EQ(fake_.server().requests().size(), 2u);
  EXPECT_EQ(fake_.server().requests()[1].header("Authorization"), std::string("Bearer ") + kKey);

  // History shows the entry; it is removed there.
  click("main", "button[title=\"History\"]");
  ASSERT_TRUE(pump_until([&] { return visible("history"); }, 20000));
  ASSERT_TRUE(until("history",
                    "document.querySelectorAll('[data-entry]').length === 1 && "
                    "document.querySelector('[data-entry]').textContent.includes('Hello everyone')"));
  click("history", "[data-entry] [data-delete]");
  ASSERT_TRUE(until(
      "history",
      "document.querySelectorAll('[data-entry]').length === 0 && document.querySelector('[data-history-empty]')"));
  ASSERT_TRUE(pump_until([&] { return settings_text().find("Hello everyone") == std::string::npos; }, 5000));

  // Escape closes each window.
  for (const char* label : {"history", "settings", "main"}) {
    key(label, "[data-view]", "Escape");
    EXPECT_TRUE(pump_until([&] { return !visible(label); }, 10000)) << label << " stayed open";
  }

  app().flags().sticky.store(false);

  // The key is in the keyring and nowhere in the data folder.
  EXPECT_EQ(testing::keyring_secret("byok_api_key_groq"), kKey);
  EXPECT_NE(settings_text(), "");
  EXPECT_EQ(data_files_holding(kKey), std::vector<std::string>{});
}

// A user who replaces a leaked key (and the model) in Settings and
// translates at once: the provider sees the new key and model, without a
// restart.
TEST_F(OwnKeyFlow, AReplacedKeyAndModelGoWithTheNextTranslation) {
  constexpr const char* kNewKey = "gsk-replacement-41d2e8";
  ASSERT_NO_FATAL_FAILURE(translate_with_the_first_key());
  ASSERT_EQ(fake_.server().requests().size(), 2u);
  EXPECT_EQ(fake_.server().requests()[1].header("Authorization"), std::string("Bearer ") + kKey);

  answer_with("Bonne nuit");
  ASSERT_NO_FATAL_FAILURE(enter_key(kNewKey, "llama-3.3-70b-versatile"));
  ASSERT_TRUE(pump_until([&] { return testing::keyring_secret("byok_api_key_groq") == kNewKey; }, 10000));
  ASSERT_TRUE(pump_until([&] { return settings_text().find("llama-3.3-70b-versatile") != std::string::npos; }, 10000));
  ASSERT_NO_FATAL_FAILURE(translate_in_main("Good night", "Bonne nuit"));
  const auto requests = fake_.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& sent = requests[2];
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kNewKey);
  auto body = parse_json(sent.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "llama-3.3-70b-versatile");
  app().flags().sticky.store(false);
}

// The key and the model replaced in Settings and a translation started in
// main at once, before the key field's pause has saved it and while the
// model's save is under way: the provider gets the whole new key and the new
// model, never a part of them or the old ones.
TEST_F(OwnKeyFlow, AKeyAndModelReplacedAndUsedAtOnceGoWhole) {
  constexpr const char* kNewKey = "gsk_REPLACED_KEY_3";
  ASSERT_NO_FATAL_FAILURE(translate_with_the_first_key());
  const std::size_t before = fake_.server().requests().size();

  answer_with("Bonne nuit");
  type("settings", "input[aria-label=\"Model ID\"]", "llama-3.3-70b-versatile");
  key("settings", "input[aria-label=\"Model ID\"]", "Enter");
  // The key last, as a user pastes it: its field keeps the focus, its save waits for the pause.
  type("settings", "input[type=\"password\"]", kNewKey);
  type("main", "textarea", "Good night");
  key("main", "textarea", "Enter");
  ASSERT_TRUE(until("main",
                    "document.querySelector('[data-translation]') && "
                    "document.querySelector('[data-translation]').textContent.includes('Bonne nuit')",
                    30000))
      << run("main", "document.body.innerText");
  const auto requests = fake_.server().requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + kNewKey);
  auto body = parse_json(requests.back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "llama-3.3-70b-versatile");
  app().flags().sticky.store(false);
}

}  // namespace
}  // namespace qarn

#endif
