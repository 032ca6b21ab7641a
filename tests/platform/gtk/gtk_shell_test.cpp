#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/startup.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "fixture_page.hpp"
#include "input/clipboard_listener.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/gtk_test_hooks.hpp"
#include "util/ordered_json.hpp"
#include "windows/flyout.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_registry.hpp"

namespace qarn {
namespace {

using platform::gtk::pump_until;

struct Reports {
  std::mutex m;
  std::vector<Json> all;
  void add(const std::string& payload) {
    std::lock_guard lock(m);
    if (auto j = parse_json(payload)) all.push_back(*j);
  }
  std::optional<Json> find(const std::string& label, const std::string& step) {
    std::lock_guard lock(m);
    for (auto& r : all)
      if (r.value("label", "") == label && r.value("step", "") == step) return r;
    return std::nullopt;
  }
  bool has(const std::string& label, const std::string& step) { return find(label, step).has_value(); }
  void clear() {
    std::lock_guard lock(m);
    all.clear();
  }
};

DesktopBackend gtk_backend() {
  DesktopBackend b;
  b.open = platform::gtk::open_gtk_host;
  b.run_loop = platform::gtk::run_gtk_loop;
  return b;
}

class GtkShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP();
    char tmpl[] = "/tmp/qarn-gtk-XXXXXX";
    dir_ = mkdtemp(tmpl);
    StartOptions o;
    o.app_data_dir = dir_ / "data";
    o.before_setup = [this](App& app) { place_stand_ins(app); };
    auto s = start_shell(launch_args(), gtk_backend(), assets_.source, o);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    shell_->app->listen("fixture-report", [this](std::string_view, const std::string& p) { reports_.add(p); });
  }
  virtual std::vector<std::string> launch_args() { return {"qarn"}; }
  void TearDown() override {
    // The clipboard watch thread holds the application until its one poll
    // is over.
    pump_until([] { return false; }, 300);
    shell_.reset();
    // Logging starts once per process; each test's shell starts it anew.
    uninstall_log_sink_for_tests();
    pump_until([] { return false; }, 50);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<platform::Window> window(const char* label) { return shell_->host->get_window(label); }
  // The recognition warm-up would fetch its files: counted instead. The
  // clipboard watch polls once and ends, so no thread outlives the shell.
  void place_stand_ins(App& app) {
    app.manage(std::make_shared<commands::WarmupOverride>(commands::WarmupOverride{[this](App&) { ++warmups_; }}));
    app.manage(
        std::make_shared<ClipboardListenerEnv>(ClipboardListenerEnv{[](std::chrono::milliseconds) { return false; }}));
  }

  testing::FixtureAssets assets_;
  std::filesystem::path dir_;
  std::unique_ptr<Shell> shell_;
  Reports reports_;
  std::atomic<int> warmups_{0};
};

TEST_F(GtkShell, MainStartsHiddenLoadsThePageAndShowsWhenPainted) {
  auto main = window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->is_visible().value());
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "loaded"); }, 30000)) << "the page never reported";
  auto loaded = *reports_.find("main", "loaded");
  EXPECT_EQ(loaded["evalBlocked"], true) << "the policy must refuse eval";
  EXPECT_EQ(loaded["scale"], 1);
  EXPECT_EQ(loaded["sheetColor"], "rgb(1, 2, 3)") << "the style sheet must load with its type";
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "version"); }, 10000));
  EXPECT_EQ((*reports_.find("main", "version"))["value"], "0.8.2");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "unknown-command"); }, 10000));
  EXPECT_EQ((*reports_.find("main", "unknown-command"))["error"], "Command no_such_command not found");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 10000)) << "no frame while hidden";
  ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }, 10000));
}

}  // namespace
}  // namespace qarn

namespace qarn {
namespace {

std::string evaluate(platform::WindowHost& host, const std::string& label, const std::string& script) {
  std::optional<std::string> out;
  platform::gtk::evaluate_for_tests(host, label, script, [&](bool ok, std::string v) { out = ok ? v : "error: " + v; });
  platform::gtk::pump_until([&] { return out.has_value(); }, 10000);
  return out.value_or("timeout");
}

TEST_F(GtkShell, ThePolicyHeaderCarriesAFreshStyleNoncePerResponse) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "loaded"); }, 30000));
  const char* probe =
      "JSON.stringify([document.querySelector('style').nonce, getComputedStyle(document.body).backgroundColor])";
  auto first = parse_json(parse_json(evaluate(*shell_->host, "main", probe)).value().get<std::string>()).value();
  // The inline style applies only when its nonce matches the header's.
  EXPECT_EQ(first[1], "rgb(31, 111, 235)");
  EXPECT_FALSE(first[0].get<std::string>().empty());
  reports_.clear();
  evaluate(*shell_->host, "main", "location.reload(); 1");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "loaded"); }, 30000));
  auto second = parse_json(parse_json(evaluate(*shell_->host, "main", probe)).value().get<std::string>()).value();
  EXPECT_EQ(second[1], "rgb(31, 111, 235)");
  EXPECT_NE(first[0], second[0]) << "a nonce was served twice";
}

TEST_F(GtkShell, EventsReachEveryViewAsData) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "painted"); }, 30000));
  ASSERT_TRUE(commands::open_settings_window(*shell_->app));
  ASSERT_TRUE(commands::open_history_window(*shell_->app));
  ASSERT_TRUE(
      pump_until([&] { return reports_.has("settings", "loaded") && reports_.has("history", "loaded"); }, 30000));
  const std::string hostile = "'); window.__pwned = 1; ('</script><script>window.__pwned=2</script>";
  ASSERT_TRUE(emit_event(*shell_->app, "fixture-ping", hostile));
  for (const char* label : {"main", "settings", "history"}) {
    ASSERT_TRUE(pump_until([&] { return reports_.has(label, "heard"); }, 10000)) << label;
    auto heard = *reports_.find(label, "heard");
    EXPECT_EQ(heard["payload"], hostile) << label;
    EXPECT_EQ(heard["payloadType"], "string");
    EXPECT_EQ(evaluate(*shell_->host, label, "typeof window.__pwned"), "\"undefined\"") << label;
  }
}

TEST_F(GtkShell, ACloseRequestHidesMainAndKeepsIt) {
  auto main = window("main");
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "show-answered"); }, 30000));
  ASSERT_TRUE(main->is_visible().value());
  platform::gtk::request_close_for_tests(*shell_->host, "main");
  ASSERT_TRUE(pump_until([&] { return !main->is_visible().value_or(true); }, 10000));
  EXPECT_NE(window("main"), nullptr);
  // A secondary window closes for real.
  ASSERT_TRUE(commands::open_settings_window(*shell_->app));
  platform::gtk::request_close_for_tests(*shell_->host, "settings");
  ASSERT_TRUE(pump_until([&] { return window("settings") == nullptr; }, 10000));
}

TEST_F(GtkShell, SecondaryWindowsOpenWithTheirDefinitions) {
  struct Case {
    const char* label;
    const char* title;
    bool on_top;
    unsigned width, height;  // 0: not checked
  } cases[] = {
      {"history", "Qarn History", true, 450, 600}, {"settings", "Qarn Settings", false, 800, 820},
      {"updater", "Qarn Update", true, 400, 300},  {"sniper", "Qarn Sniper", true, 0, 0},
      {"screen-translate", "", true, 0, 0},        {"flyout", "", true, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = ensure_window(*shell_->app, c.label);
    ASSERT_TRUE(w) << w.error();
    EXPECT_FALSE((*w)->is_visible().value()) << c.label;
    EXPECT_EQ((*w)->title().value(), c.title);
    EXPECT_EQ((*w)->is_always_on_top().value(), c.on_top) << c.label;
    ASSERT_TRUE((*w)->show());
    ASSERT_TRUE(pump_until([&] { return reports_.has(c.label, "loaded"); }, 30000)) << c.label;
    if (c.width) {
      ASSERT_TRUE(pump_until(
          [&] {
            return (*w)->inner_size().value() == platform::PhysicalSize{c.width, c.height};
          },
          5000))
          << c.label << " is " << (*w)->inner_size().value().width << "x" << (*w)->inner_size().value().height;
    }
  }
  ASSERT_TRUE(show_flyout(*shell_->app, 100, 100, 240, 120, Json{{"reqId", "x"}}));
  auto fly = window("flyout");
  ASSERT_TRUE(pump_until([&] { return fly->inner_size().value() == platform::PhysicalSize{240, 120}; }, 5000));
}

// Work another thread hands to the event loop runs on the loop's thread, also
// while that thread is between iterations (before the loop starts, after it
// ends, or pumping in steps as here): GTK and WebKit are used from one thread.
TEST_F(GtkShell, WorkPostedFromAnotherThreadRunsOnTheLoopThread) {
  auto& host = *shell_->host;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> ran{0}, elsewhere{0};
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i)
      host.post_to_main([&] {
        if (std::this_thread::get_id() != loop_thread) ++elsewhere;
        ++ran;
      });
    // A window request waits for its answer from the loop thread.
    auto visible = window("main")->is_visible();
    answered = visible.has_value();
  });
  // The loop thread is mostly outside the loop: short sleeps between single iterations.
  ASSERT_TRUE(pump_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return ran.load() == 200 && answered.load();
      },
      30000));
  worker.join();
  EXPECT_EQ(elsewhere.load(), 0) << "posted work ran on the posting thread";
}

TEST_F(GtkShell, AScreenshotOfMainIsNotBlank) {
  // Pinned, so that a focus change on the bare display cannot hide it.
  shell_->app->flags().sticky.store(true);
  auto main = window("main");
  ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }, 30000));
  auto pos = main->inner_position().value();
  auto size = main->inner_size().value();
  auto shot = dir_ / "shot.png";
  int r = 0, g = 0, b = 0;
  // The shown window reaches the screen a few frames later: look again
  // until the fixture's blue page is there.
  bool blue = pump_until(
      [&] {
        pump_until([] { return false; }, 100);
        std::string cmd = "/usr/bin/import -window root " + shot.string();
        if (std::system(cmd.c_str()) != 0) return false;
        std::string probe = fmt::format(
            "/usr/bin/convert {} -crop {}x{}+{}+{} +repage -scale 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)] "
            "%[fx:int(255*b)]' info: > {}",
            shot.string(), size.width, size.height, pos.x, pos.y, (dir_ / "rgb.txt").string());
        if (std::system(probe.c_str()) != 0) return false;
        std::ifstream in(dir_ / "rgb.txt");
        in >> r >> g >> b;
        return b > 150 && b > r + 60;
      },
      20000);
  EXPECT_TRUE(blue) << "main's area averages " << r << " " << g << " " << b;
}

class GtkShellMinimized : public GtkShell {
 protected:
  std::vector<std::string> launch_args() override { return {"qarn", "--minimized"}; }
};

TEST_F(GtkShellMinimized, MainStaysHiddenWhenThePageAsks) {
  ASSERT_TRUE(pump_until([&] { return reports_.has("main", "show-answered"); }, 30000));
  pump_until([] { return false; }, 200);
  EXPECT_FALSE(window("main")->is_visible().value());
}

}  // namespace
}  // namespace qarn
