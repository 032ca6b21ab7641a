// The tray and the web-process recovery on the real desktop: a
// StatusNotifierWatcher of the test's own on the session bus, the program's
// item and menu driven over D-Bus as a panel would, and the shared web
// process killed under every open window.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/dispatch.hpp"
#include "desktop_shell.hpp"
#include "fixture_page.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "store/records.hpp"
#include "store/settings_store.hpp"
#include "support/child_process.hpp"
#include "windows/webview_recovery.hpp"

namespace qarn {
namespace {

using platform::gtk::pump_until;

// The watcher runs as a process of its own, as a panel's would.
class Watcher {
 public:
  // Lines printed so far.
  const std::vector<std::string>& lines() {
    while (auto l = child_.read_line(std::chrono::milliseconds(0))) lines_.push_back(std::move(*l));
    return lines_;
  }
  bool said(const std::string& line) {
    for (const auto& l : lines())
      if (l == line || l.ends_with(" " + line)) return true;
    return false;
  }

 private:
  using Stream = testing::ChildOptions::Stream;
  testing::ChildProcess child_{
      {"/usr/bin/python3", std::string(QARN_SOURCE_DIR) + "/tests/platform/gtk/sn_watcher.py"},
      {.input = Stream::Pipe, .output = Stream::Pipe, .end_signal = SIGTERM, .grace = std::chrono::milliseconds(0)}};
  std::vector<std::string> lines_;
};

// One D-Bus call made as the panel would, answered while the loop runs.
GVariant* bus_call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* params,
                   bool expect_answer = true) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Out {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } out;
  g_dbus_connection_call(
      bus, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) {
          o->error = err->message;
          g_error_free(err);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, 15000);
  g_object_unref(bus);
  if (expect_answer) {
    EXPECT_TRUE(out.value) << method << ": " << out.error;
  }
  return out.value;
}

class TrayShell : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs an X display and a session bus (the test command gives both)";
    watcher_ = std::make_unique<Watcher>();
    ASSERT_TRUE(pump_until([&] { return watcher_->said("ready"); }, 20000)) << "the watcher did not start";
    tray_ = std::make_unique<platform::gtk::GtkTrayService>();
    testing::DesktopStart s;
    s.assets = assets_.source;
    s.services = [this](platform::Platform& p) { p.tray = tray_.get(); };
    s.before_setup = [this](App& app) { recovery_.place(app); };
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
    app().listen("ghost-shown", [this](std::string_view, const std::string& p) { ghosts_.push_back(p); });
  }
  void TearDown() override {
    stop_desktop();
    tray_.reset();
    watcher_.reset();
  }
  std::string item() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }
  void click(std::int32_t id) {
    GVariant* v = bus_call(item(), platform::gtk::kMenuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (v) g_variant_unref(v);
  }
  void activate() {
    GVariant* v = bus_call(item(), platform::gtk::kItemPath, platform::gtk::kItemInterface, "Activate",
                           g_variant_new("(ii)", 0, 0));
    if (v) g_variant_unref(v);
  }

  testing::FixtureAssets assets_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<platform::gtk::GtkTrayService> tray_;
  std::vector<std::string> ghosts_;
  testing::RecoveryLines recovery_;
};

TEST_F(TrayShell, TheItemRegistersAndItsMenuAndClickDoWhatTheySay) {
  ASSERT_TRUE(pump_until([&] { return watcher_->said(item()); }, 20000)) << "the item never registered";

  GVariant* tip = bus_call(item(), platform::gtk::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", platform::gtk::kItemInterface, "ToolTip"));
  ASSERT_TRUE(tip);
  GVariant* inner = nullptr;
  g_variant_get(tip, "(v)", &inner);
  const gchar* title = nullptr;
  g_variant_get_child(inner, 2, "&s", &title);
  EXPECT_STREQ(title, "Qarn");
  g_variant_unref(inner);
  g_variant_unref(tip);

  // The menu as a panel reads it: five items, in order. The menu's object
  // is exported once its server has the bus, which may come just after the
  // item registers; a panel hears it then (LayoutUpdated), the test asks again.
  GVariant* layout = nullptr;
  pump_until(
      [&] {
        layout = bus_call(item(), platform::gtk::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), false);
        return layout != nullptr;
      },
      10000);
  ASSERT_TRUE(layout) << "the menu was never exported";
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<std::int32_t, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    std::int32_t id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  std::vector<std::string> labels;
  for (auto& i : items) labels.push_back(i.second);
  ASSERT_EQ(labels, (std::vector<std::string>{"Settings", "History", "Capture Screen", "Snipe", "Quit"}));

  // A left click toggles main.
  ASSERT_TRUE(pump_until([&] { return reports_.count("main", "show-answered") > 0 && visible("main"); }, 30000));
  activate();
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }, 10000)) << "a left click left main shown";
  EXPECT_TRUE(ghosts_.empty());
  activate();
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 10000)) << "a left click left main hidden";
  ASSERT_TRUE(pump_until([&] { return !ghosts_.empty(); }, 5000));
  EXPECT_EQ(ghosts_, std::vector<std::string>{"null"});

  // Each window item opens its window.
  const std::pair<int, const char*> opens[] = {{0, "settings"}, {1, "history"}, {2, "screen-translate"}, {3, "sniper"}};
  for (auto [index, label] : opens) {
    click(items[static_cast<std::size_t>(index)].first);
    EXPECT_TRUE(pump_until([&] { return visible(label); }, 20000)) << label << " did not open";
  }

  // Quit ends the loop with 0, and what changed just before is on disk.
  auto store = open_settings_store(app());
  ASSERT_TRUE(store);
  store_set(*store, "target_lang", Json("Icelandic"));
  ASSERT_TRUE(add_to_local_history(app(), Json{{"id", "h-quit"}, {"created_at", "2026-01-01T00:00:00Z"}}));
  auto before = testing::descendants("WebKit");
  EXPECT_FALSE(before.empty());
  click(items[4].first);
  const auto code = testing::run_loop_to_its_end(host());
  ASSERT_TRUE(code) << "Quit did not end the loop";
  EXPECT_EQ(*code, 0);
  shut_down(app());
  auto saved = parse_json(settings_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["target_lang"], "Icelandic");
  EXPECT_NE(to_json_text((*saved)["translation_history"]).find("h-quit"), std::string::npos);

  // Nothing of the web engine outlives the program.
  shell_.reset();
  EXPECT_TRUE(pump_until(
      [&] {
        for (pid_t p : before)
          if (::kill(p, 0) == 0) return false;
        return true;
      },
      15000))
      << "web processes were left behind";
}

TEST_F(TrayShell, KillingTheWebProcessBringsEveryWindowBack) {
  ASSERT_TRUE(pump_until([&] { return reports_.count("main", "painted") > 0; }, 30000));
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return reports_.count("settings", "loaded") > 0; }, 30000));
  // Opening a window is everyday use: standard error says nothing of it.
  auto lines = recovery_.all();
  EXPECT_EQ(lines, std::vector<std::string>{});

  auto web = testing::descendants("WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web process found";
  for (pid_t p : web) ::kill(p, SIGKILL);

  for (const char* label : {"main", "settings"}) {
    EXPECT_TRUE(pump_until([&] { return reports_.count(label, "loaded") >= 2; }, 30000)) << label << " stayed dead";
  }
  lines = recovery_.all();
  for (const char* label : {"main", "settings"}) {
    auto want = fmt::format("[webview-recovery] {}: kind=RENDER_PROCESS_EXITED -> reload", label);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  // The pages answer again: an event reaches both and they call back.
  ASSERT_TRUE(emit_event(app(), "fixture-ping", "after"));
  for (const char* label : {"main", "settings"})
    EXPECT_TRUE(pump_until([&] { return reports_.count(label, "heard") > 0; }, 10000)) << label;
}

TEST_F(TrayShell, EveryWindowCanBeLeftFromTheKeyboard) {
  ASSERT_TRUE(pump_until([&] { return reports_.count("main", "show-answered") > 0 && visible("main"); }, 30000));
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(commands::open_history_window(app()));
  // A window opened for the ask shows once its page has its view: keys go to it from then on.
  ASSERT_TRUE(pump_until([&] { return visible("settings") && visible("history"); }, 30000));
  // The fixture's page takes no key: the window's own fallback acts.
  platform::gtk::press_key_for_tests(host(), "settings", GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return window("settings") == nullptr; }, 10000)) << "Escape left settings open";
  platform::gtk::press_key_for_tests(host(), "history", GDK_KEY_F4, GDK_MOD1_MASK);
  EXPECT_TRUE(pump_until([&] { return window("history") == nullptr; }, 10000)) << "Alt+F4 left history open";
  platform::gtk::press_key_for_tests(host(), "main", GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return !visible("main"); }, 10000)) << "Escape left main shown";
  EXPECT_NE(window("main"), nullptr) << "main is hidden, never closed";
}

// A view whose web process is gone takes keys and never answers them; while
// the guard holds its reload the window still closes from the keyboard.
TEST_F(TrayShell, AWindowWhosePageIsGoneStillClosesFromTheKeyboard) {
  ASSERT_TRUE(pump_until([&] { return reports_.count("main", "show-answered") > 0 && visible("main"); }, 30000));
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return reports_.count("settings", "loaded") > 0 && visible("settings"); }, 30000));
  // Settings, in sight, is reloaded once more within the guard, and the
  // third exit in a row leaves its page gone, with the reload offered; main,
  // hidden for Settings, is held from the second on.
  for (int round = 0; round < 3; ++round) {
    auto web = testing::descendants("WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t p : web) ::kill(p, SIGKILL);
    if (round == 0) {
      ASSERT_TRUE(pump_until(
          [&] { return reports_.count("settings", "loaded") >= 2 && reports_.count("main", "loaded") >= 2; }, 30000));
    } else if (round == 1) {
      ASSERT_TRUE(pump_until([&] { return reports_.count("settings", "loaded") >= 3; }, 30000));
    }
  }
  auto held = [&](const char* label) {
    auto lines = recovery_.all();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(fmt::format("[webview-recovery] {}: reload held for", label));
    });
  };
  ASSERT_TRUE(pump_until([&] { return held("settings") && held("main"); }, 20000));
  platform::gtk::press_key_for_tests(host(), "settings", GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return window("settings") == nullptr; }, 10000)) << "Escape left settings open";
  platform::gtk::press_key_for_tests(host(), "main", GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return !visible("main"); }, 10000)) << "Escape left main shown";
}

}  // namespace
}  // namespace qarn
