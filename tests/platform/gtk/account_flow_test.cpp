// The whole sign-in round trip on the real desktop with the real interface and the real core,
// against a loopback fake of the hosted backend: Settings starts the sign-in and the browser
// (a stand-in registered as the desktop's default) is handed the backend's address; the
// return link reaches the running program through a second launch; the session lands in the
// keyring; the profile shows; a changed setting is uploaded; a ticket is sent and listed; and
// sign-out empties the keyring entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "app/single_instance.hpp"
#include "backend_process.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"
#include "net/http_client.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

#if defined(QARN_HAVE_ASSETS) && defined(QARN_PROGRAM)

namespace qarn {
namespace {

namespace fs = std::filesystem;
using platform::gtk::pump_until;

constexpr const char* kPublicKey = "anon-desktop-flow-key";

class AccountFlow : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    ASSERT_TRUE(backend_.start(kPublicKey)) << "the fake backend did not start (node and the web sources are needed)";

    // The desktop's default browser is a stand-in that writes down what it is asked to open.
    // GIO reads the desktop's defaults once per process, so the stand-in and its folders stay
    // where the first test of this process put them.
    static const testing::ScratchDir folder("account-desktop");
    static const fs::path desk = [] {
      const fs::path& d = folder.path();
      fs::create_directories(d / "xdg-data" / "applications");
      fs::create_directories(d / "xdg-config");
      fs::create_directories(d / "run");
      chmod((d / "run").c_str(), 0700);
      const fs::path browser = d / "fake-browser";
      // With the file "refuse" beside it, it refuses to run, as a browser without its profile does.
      std::ofstream(browser) << "#!/bin/sh\n[ -e '" << (d / "refuse").string() << "' ] && exit 3\nprintf '%s\\n' \"$1\" >> '"
                             << (d / "opened.txt").string() << "'\n";
      chmod(browser.c_str(), 0755);
      std::ofstream(d / "xdg-data" / "applications" / "fake-browser.desktop")
          << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << browser.string()
          << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
      std::ofstream(d / "xdg-config" / "mimeapps.list")
          << "[Default "
             "Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n";
      setenv("XDG_DATA_HOME", (d / "xdg-data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (d / "xdg-config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (d / "run").c_str(), 1);
      return d;
    }();
    opened_ = desk / "opened.txt";
    refuse_ = desk / "refuse";
    fs::remove(refuse_);
    std::ofstream(opened_, std::ios::trunc).flush();

    auto started = start_desktop(backend_.desktop(kPublicKey));
    ASSERT_TRUE(started) << started.error().text;
    auto instance = acquire_single_instance({"qarn"});
    ASSERT_TRUE(instance) << instance.error().text;
    ASSERT_FALSE(instance->handed_over());
    ASSERT_TRUE(start_listening(std::move(*instance), app()));
  }
  void TearDown() override {
    testing::forget_secrets({"backend_session", "backend_pkce_verifier", "supabase_session_token"});
    stop_desktop();
  }

  // The fake's record of what reached it.
  Json backend_state() {
    HttpRequest req;
    req.url = backend_.url() + "/__fake/state";
    auto res = http_send(*http_, req);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  // The second launch: the program started by the desktop with the link, which hands it over
  // (answered from the event loop, which keeps running meanwhile).
  static int second_launch(const std::string& link) { return testing::run_pumping({QARN_PROGRAM, link}, 30000); }

  fs::path opened_, refuse_;
  testing::FakeBackend backend_;
  std::shared_ptr<HttpClient> http_ = new_http_client();
};

TEST_F(AccountFlow, SignInThroughTheBrowserAndASecondLaunchThenSyncTicketsAndSignOut) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  run("main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'open_settings', args: {}}); 1");
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));

  // Sign-in opens the backend's address in the browser, with the PKCE challenge.
  click("settings", "[data-sign-in]");
  ASSERT_TRUE(pump_until([&] { return testing::read_file(opened_).find('\n') != std::string::npos; }, 20000))
      << run("settings", "document.body.innerText");
  std::string opened = testing::read_file(opened_);
  opened.pop_back();
  EXPECT_EQ(opened.rfind(backend_.url() + "/auth/v1/authorize?provider=google&", 0), 0u) << opened;
  EXPECT_NE(opened.find("code_challenge_method=s256"), std::string::npos);
  EXPECT_NE(testing::keyring_secret("backend_pkce_verifier"), "");

  // What the browser and the web site do: the backend sends it back with a code.
  HttpRequest go;
  go.url = opened;
  auto site = http_send(*http_, go);
  ASSERT_TRUE(site) << site.error().text;
  const std::string code = Json::parse(site->body, nullptr, false).value("code", "");
  ASSERT_FALSE(code.empty()) << site->body;

  // A link that only names the return link leaves the waiting sign-in to the real one.
  ASSERT_EQ(second_launch("https://evil.example/?x=auth-callback&code=" + code), 0);
  EXPECT_NE(testing::keyring_secret("backend_pkce_verifier"), "");

  // The desktop starts the program with the return link; the running one takes it.
  ASSERT_EQ(second_launch("qarn://auth-callback?code=" + code), 0);
  ASSERT_TRUE(toast("main", "Mirel Identity Verified")) << run("main", "document.body.innerText");
  Json session = Json::parse(testing::keyring_secret("backend_session"), nullptr, false);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["user"]["email"], "ada@example.test");
  EXPECT_EQ(testing::keyring_secret("backend_pkce_verifier"), "");
  // Nothing of the session is written outside the keyring.
  EXPECT_EQ(data_files_holding(session["refresh_token"].get<std::string>()), std::vector<std::string>{});

  // The profile shows in Settings.
  ASSERT_TRUE(until("settings",
                    "document.querySelector('[data-account-name]') && "
                    "document.querySelector('[data-account-name]').textContent === 'Ada Lovelace'"))
      << run("settings", "document.body.innerText");

  // Main translates through the backend's AI proxy with the signed-in session.
  type("main", "textarea", "Hello there");
  ASSERT_TRUE(until("main", "document.querySelector('textarea').value === 'Hello there'"));
  run("main",
      "document.querySelector('textarea').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, "
      "cancelable: true})); 1");
  ASSERT_TRUE(until("main",
                    "document.querySelector('[data-translation]') && "
                    "document.querySelector('[data-translation]').textContent.includes('Hello there')",
                    30000))
      << run("main", "document.body.innerText");
  bool proxied = false;
  const Json seen = backend_state();
  for (const auto& r : seen["requests"])
    if (r["path"] == "/functions/v1/ai-proxy")
      proxied = r["caller"] == session["user"]["id"] && r["body"]["action"] == "translate";
  EXPECT_TRUE(proxied) << "the translation did not reach the proxy with the session";

  // A changed setting is uploaded.
  click("settings", "[data-tone=\"formal\"]");
  ASSERT_TRUE(pump_until([&] { return backend_state()["synced"].size() == 1; }, 20000));
  Json synced = backend_state()["synced"][0];
  EXPECT_EQ(synced["action"], "save_settings");
  EXPECT_EQ(to_json_text(synced["settings"]), R"({"translation_tone":"formal"})");

  // A ticket is sent and listed.
  click("settings", "[data-feedback-open]");
  type("settings", "textarea[aria-label=\"Feedback message\"]", "Round trip ticket from the desktop.");
  ASSERT_TRUE(until("settings", "!document.querySelector('[data-feedback-send]').disabled"));
  click("settings", "[data-feedback-send]");
  ASSERT_TRUE(toast("settings", "Feedback sent! Thank you.")) << run("settings", "document.body.innerText");
  click("settings", "[data-tickets-toggle]");
  ASSERT_TRUE(until("settings", "document.querySelector('[data-ticket=\"T-1001\"]')"))
      << run("settings", "document.body.innerText");
  EXPECT_EQ(run("settings", "document.querySelectorAll('[data-ticket]').length"), "1");
  Json state = backend_state();
  ASSERT_EQ(state["feedback"].size(), 1u);
  EXPECT_EQ(state["feedback"][0]["userEmail"], "ada@example.test");

  // Sign-out ends the sessions at the backend and empties the keyring entries.
  click("settings", "[data-sign-out]");
  ASSERT_TRUE(toast("settings", "Signed out successfully"));
  ASSERT_TRUE(pump_until([&] { return testing::keyring_secret("backend_session").empty(); }, 10000));
  EXPECT_EQ(testing::keyring_secret("backend_pkce_verifier"), "");
  // The core's copy of the access token goes too, before any other request.
  EXPECT_EQ(testing::keyring_secret("supabase_session_token"), "");
  EXPECT_EQ(backend_state()["logouts"], 1);
  ASSERT_TRUE(until("settings", "document.querySelector('[data-sign-in]')"));
  app().flags().sticky.store(false);
}

// A refused return link ends the sign-in waiting in Settings at once and says why there; a link
// that merely names the return link leaves it waiting.
TEST_F(AccountFlow, ARefusedReturnLinkEndsTheWaitingSignInAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  run("main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'open_settings', args: {}}); 1");
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  const std::string waiting = "document.querySelector('[data-sign-in]').textContent === 'Auth...'";
  const std::string offered =
      "document.querySelector('[data-sign-in]').textContent === 'Continue with Google' && "
      "!document.querySelector('[data-sign-in]').disabled";
  const std::string refusal = "(document.querySelector('[data-sign-in-refused]') || {textContent: ''}).textContent";

  struct Case {
    const char* name;
    std::function<std::string()> link;
    const char* said;
  } cases[] = {
      {"tokens instead of a code", [] { return std::string("qarn://auth-callback#access_token=a&refresh_token=r"); },
       "This sign-in link was refused: it carries tokens instead of a sign-in code."},
      // The backend knows no such code: the waiting sign-in's verifier is used up by it.
      {"a code the backend refuses", [] { return std::string("qarn://auth-callback?code=not-issued"); }, nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(opened_, std::ios::trunc).flush();
    click("settings", "[data-sign-in]");
    ASSERT_TRUE(until("settings", waiting)) << c.name;
    ASSERT_TRUE(pump_until([&] { return testing::read_file(opened_).find('\n') != std::string::npos; }, 20000));

    ASSERT_EQ(second_launch("qarn://other/auth-callback?code=X"), 0);
    pump_until([] { return false; }, 1500);
    EXPECT_EQ(run("settings", waiting), "true") << c.name << ": a link not ours ended the waiting sign-in";

    ASSERT_EQ(second_launch(c.link()), 0);
    ASSERT_TRUE(until("settings", offered, 10000)) << c.name << ": " << run("settings", "document.body.innerText");
    // Said in Settings as main's toast says it.
    Json said = Json::parse(run("settings", refusal), nullptr, false);
    ASSERT_TRUE(said.is_string() && !said.get<std::string>().empty()) << c.name;
    if (c.said) {
      EXPECT_EQ(said, c.said) << c.name;
    }
    EXPECT_TRUE(toast("main", said.get<std::string>())) << c.name;
  }
  app().flags().sticky.store(false);
}

// A default browser that starts and refuses to run (it ends with an error)
// ends the waiting sign-in, and Settings says so; the next try, with the
// browser working again, waits for the return link as before.
TEST_F(AccountFlow, ABrowserThatRefusesToRunEndsTheWaitAndIsSaid) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  run("main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'open_settings', args: {}}); 1");
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  const std::string offered =
      "document.querySelector('[data-sign-in]') && "
      "document.querySelector('[data-sign-in]').textContent === 'Continue with Google' && "
      "!document.querySelector('[data-sign-in]').disabled";
  ASSERT_TRUE(until("settings", offered));
  std::ofstream(refuse_).flush();
  click("settings", "[data-sign-in]");
  EXPECT_TRUE(toast("settings", "No web browser could be opened for the sign-in."))
      << run("settings", "document.body.innerText");
  EXPECT_TRUE(until("settings", offered, 10000)) << run("settings", "document.body.innerText");
  EXPECT_EQ(testing::keyring_secret("backend_pkce_verifier"), "");
  EXPECT_EQ(testing::read_file(opened_), "");

  fs::remove(refuse_);
  click("settings", "[data-sign-in]");
  ASSERT_TRUE(pump_until([&] { return testing::read_file(opened_).find('\n') != std::string::npos; }, 20000));
  EXPECT_EQ(run("settings", "document.querySelector('[data-sign-in]').textContent"), q("Auth..."));
  app().flags().sticky.store(false);
}

}  // namespace
}  // namespace qarn

#endif
