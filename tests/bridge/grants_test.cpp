/*
 * Checks which page may call what, first on the pure check functions with a freshly built grant
 * table, then through the bridge entry with an application on a fake desktop. The fixture sends a
 * call from a named window, marked as local or not, and waits for its answer. The application's
 * own commands are open to every window tried here, while a plug-in call needs a grant for the
 * window's label. A page that is not local is refused both kinds.
 */
#include <gtest/gtest.h>

#include "bridge/context.hpp"
#include "bridge/grants.hpp"
#include "bridge/plugin_commands.hpp"
#include "platform/fake/fake_os_integration.hpp"
#include "support/await_answer.hpp"
#include "support/window_test_support.hpp"

namespace qarn::config {
namespace {

TEST(Grants, TableHoldsTheResolvedGrants) {
  auto t = build_grant_table();
  EXPECT_EQ(t.allowed.size(), 128u);
  std::size_t grants = 0;
  // Several grants can belong to one key, so they are summed apart from the keys: 131 grants over
  // 128 keys.
  for (const auto& e : t.allowed) grants += e.grants.size();
  EXPECT_EQ(grants, 131u);
  EXPECT_TRUE(
      std::is_sorted(t.allowed.begin(), t.allowed.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
  // Nothing is denied by name, so the refusals tested below come from a missing grant and not from
  // a deny entry.
  EXPECT_TRUE(t.denied.empty());
}

TEST(Grants, ChecksAsATable) {
  auto t = build_grant_table();
  // The texts name three outcomes. A command that exists but is not granted to this label or page
  // is "not allowed by ACL"; an unknown command of a known plug-in, such as "plugin:window|fly",
  // is "not found"; for an unknown plug-in the plug-in itself is named.
  struct Case {
    const char* key;
    const char* label;
    // Whether the page is the application's own. With false even a granted pair, scale_factor from
    // "main", is refused.
    bool local;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"plugin:window|scale_factor", "settings", true, nullptr},
      {"plugin:window|inner_size", "settings", true, nullptr},
      {"plugin:window|set_size", "settings", true, nullptr},
      {"plugin:updater|download_and_install", "updater", true, nullptr},
      {"plugin:updater|install", "updater", true, nullptr},
      {"plugin:event|emit", "flyout", true, nullptr},
      {"plugin:window|set_position", "main", true, "Command plugin:window|set_position not allowed by ACL"},
      {"plugin:window|start_dragging", "main", true, "Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:deep-link|get_current", "main", true, "Command plugin:deep-link|get_current not allowed by ACL"},
      {"plugin:process|exit", "main", true, "Command plugin:process|exit not allowed by ACL"},
      {"plugin:clipboard-manager|read_text", "main", true,
       "Command plugin:clipboard-manager|read_text not allowed by ACL"},
      {"plugin:window|scale_factor", "intruder", true, "Command plugin:window|scale_factor not allowed by ACL"},
      {"plugin:window|scale_factor", "main", false, "Command plugin:window|scale_factor not allowed by ACL"},
      {"plugin:window|fly", "main", true, "Command plugin:window|fly not found"},
      {"plugin:teleport|go", "main", true, "plugin teleport not found"},
  };
  for (const auto& c : cases) {
    auto s = check_plugin_call(t, c.key, c.label, c.local);
    if (!c.error) {
      EXPECT_TRUE(s) << c.key << ": " << (s ? "" : s.error().text);
    } else {
      ASSERT_FALSE(s) << c.key;
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

TEST(Grants, OpenerScope) {
  auto t = build_grant_table();
  for (const char* ok : {"https://example.org/a?b", "http://x", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(opener_allows(t, ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "qarn://auth-callback", "HTTPS://x", "ftp://x",
                         "http://x\nfile:///etc/passwd", "https://a\r\nb", "https://a\tb", "https://a\x7f"})
    EXPECT_FALSE(opener_allows(t, no)) << no;
}

// ---- page calls through the bridge entry --------------------------------------

struct PageFixture : qarn::testing::ShellFixture {
  // The context carries the configuration and has to be registered before the first page call, so
  // the constructor does it.
  PageFixture() { app().manage(std::make_shared<AppContext>(build_context({}))); }
  Answer page_call(const std::string& cmd, Json args = Json::object(), const std::string& from = "main",
                   bool local = true) {
    PageCall c;
    c.command = cmd;
    c.args = std::move(args);
    // Looks for an existing window first, so what a test has set on it, such as its scale, is kept
    // between calls; an unknown label gets a new window.
    c.window = host().get_window(from);
    if (!c.window) c.window = host().add_window(from);
    c.local = local;
    // The responder is created by the wait, so the call can be completed and sent only inside this
    // lambda.
    auto a = testing::await_answer(app(), [&](std::shared_ptr<Responder> r) {
      c.responder = std::move(r);
      invoke_from_page(app(), std::move(c));
    });
    // A wait that ends empty becomes an ordinary error, which the tests' text comparisons then
    // report.
    return a ? std::move(*a) : Answer(fail("no answer"));
  }
};

TEST(PageCalls, OwnCommandsFromEveryWindowPluginCallsByGrant) {
  PageFixture f;
  for (const char* label : {"main", "flyout", "sniper", "screen-translate", "history", "settings", "updater"})
    EXPECT_EQ(f.page_call("get_sticky_state", Json::object(), label).value(), false) << label;
  // A scale other than 1 also tests the size below: 640 x 480 must arrive as physical pixels,
  // without being doubled.
  f.main()->set_scale(2.0);
  EXPECT_EQ(f.page_call("plugin:window|scale_factor").value(), 2.0);
  EXPECT_EQ(f.page_call("plugin:app|version").value(), "0.8.2");
  EXPECT_EQ(f.page_call("plugin:window|set_size", Json{{"width", 640}, {"height", 480}}).value(), nullptr);
  EXPECT_EQ(f.main()->size(), (platform::PhysicalSize{640, 480}));
  EXPECT_EQ(f.page_call("plugin:window|inner_size").value(), (Json{{"width", 640}, {"height", 480}}));
  EXPECT_EQ(f.page_call("plugin:window|set_position", Json{{"x", 1}, {"y", 1}}).error().text,
            "Command plugin:window|set_position not allowed by ACL");
  // An unknown command of the application's own is answered by the bridge too, so a page is not
  // left waiting.
  EXPECT_EQ(f.page_call("no_such_command").error().text, "Command no_such_command not found");
  // Granted, but without a body here: one plain answer for every family.
  for (const char* unbuilt : {"plugin:window|cursor_position", "plugin:dialog|ask"})
    EXPECT_EQ(f.page_call(unbuilt).error().text, std::string(unbuilt) + " is not built yet");
}

TEST(PageCalls, AutostartGoesThroughTheDesktopIntegration) {
  PageFixture f;
  // The platform's integration pointer is not set yet, and the plug-in has to answer with an error
  // instead of using it.
  EXPECT_EQ(f.page_call("plugin:autostart|is_enabled").error().text, "autostart: this desktop has no start with the system");
  platform::fake::FakeOsIntegration& os = f.desktop().os;
  f.app().platform().os = &os;
  EXPECT_EQ(f.page_call("plugin:autostart|is_enabled").value(), false);
  EXPECT_EQ(f.page_call("plugin:autostart|enable").value(), nullptr);
  EXPECT_EQ(f.page_call("plugin:autostart|is_enabled").value(), true);
  EXPECT_EQ(f.page_call("plugin:autostart|disable").value(), nullptr);
  // Asks the fake itself and not the page's command, which shows that the call reached the
  // desktop.
  EXPECT_FALSE(os.autostart_enabled());
  // From here enabling fails with this text, which must reach the page unchanged.
  os.fail_enable("autostart: read-only folder");
  EXPECT_EQ(f.page_call("plugin:autostart|enable").error().text, "autostart: read-only folder");
  // Restores the null pointer the fixture started with.
  f.app().platform().os = nullptr;
}

TEST(PageCalls, APageThatIsNotOursIsRefusedEverything) {
  PageFixture f;
  // This command is open to the label "main", so the refusal rests on the page not being local.
  // The application's own commands need this check as much as the plug-ins' do, since they have no
  // grants to stop them.
  EXPECT_EQ(f.page_call("get_sticky_state", Json::object(), "main", false).error().text,
            "Command get_sticky_state not allowed by ACL");
  EXPECT_EQ(f.page_call("plugin:app|version", Json::object(), "main", false).error().text,
            "Command plugin:app|version not allowed by ACL");
}

TEST(PageCalls, EventEmitReachesEveryWindowAndAHostileStringStaysData) {
  PageFixture f;
  // Would close a string, a call and a script element if it were pasted into page code unquoted.
  const std::string hostile = "\");alert(1);//</script>";
  EXPECT_EQ(f.page_call("plugin:event|emit", Json{{"event", "flyout-select"}, {"payload", hostile}}).value(), nullptr);
  auto events = f.host().take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "flyout-select");
  // Parsing the payload gives back the same characters, so the string travelled as a quoted JSON
  // value.
  EXPECT_EQ(parse_json(events[0].payload_json).value(), hostile);
  // Both the blank and the '!' break the rule for event names, and the page gets an error.
  EXPECT_FALSE(f.page_call("plugin:event|emit", Json{{"event", "bad name!"}}));
}

TEST(PageCalls, OpenerOpensOnlyAllowedAddresses) {
  PageFixture f;
  EXPECT_EQ(f.page_call("plugin:opener|open_url", Json{{"url", "https://example.org"}}).value(), nullptr);
  EXPECT_EQ(f.page_call("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}).error().text,
            "Not allowed to open url file:///etc/passwd");
  // Holds the allowed address alone: the refused one was stopped before it reached the desktop.
  EXPECT_EQ(f.host().opened_uris(), (std::vector<std::string>{"https://example.org"}));
}

}  // namespace
}  // namespace qarn::config
