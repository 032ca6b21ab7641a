#include <gtest/gtest.h>

#include "support/window_test_support.hpp"
#include "windows/webview_recovery.hpp"
#include "windows/window_registry.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using platform::WebProcessFailure;

struct RecoveryFixture : testing::ShellFixture {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  std::vector<std::string> lines;
  RecoveryFixture() {
    app().manage(std::make_shared<WebviewRecoveryEnv>(
        WebviewRecoveryEnv{[this] { return t; }, [this](const std::string& l) { lines.push_back(l); }}));
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(WebviewRecovery, KindNamesFollowTheNumbering) {
  EXPECT_EQ(process_failed_kind_name(0), "BROWSER_PROCESS_EXITED");
  EXPECT_EQ(process_failed_kind_name(1), "RENDER_PROCESS_EXITED");
  EXPECT_EQ(process_failed_kind_name(3), "FRAME_RENDER_PROCESS_EXITED");
  EXPECT_EQ(process_failed_kind_name(9), "UNKNOWN");
  EXPECT_EQ(process_failed_kind_name(10), "UNMAPPED");
  EXPECT_EQ(process_failed_kind_name(12), "UNMAPPED");
  EXPECT_EQ(kind_of(WebProcessFailure::Crashed), ProcessFailedKind::RenderProcessExited);
  EXPECT_EQ(kind_of(WebProcessFailure::ExceededMemoryLimit), ProcessFailedKind::RenderProcessExited);
  EXPECT_EQ(kind_of(WebProcessFailure::Unresponsive), ProcessFailedKind::RenderProcessUnresponsive);
}

TEST(WebviewRecovery, RendererExitsReloadOnceInThirtySecondsPerLabel) {
  RecoveryFixture f;
  int reloads = 0;
  auto reload = [&]() -> Status {
    ++reloads;
    return {};
  };
  struct Step {
    std::chrono::milliseconds advance;
    const char* label;
    int kind;
    const char* line;
  } steps[] = {
      {0ms, "main", 1, "[webview-recovery] main: kind=RENDER_PROCESS_EXITED -> reload"},
      {29'999ms, "main", 3,
       "[webview-recovery] main: kind=FRAME_RENDER_PROCESS_EXITED -> reload suppressed (crash-loop guard)"},
      {0ms, "settings", 1, "[webview-recovery] settings: kind=RENDER_PROCESS_EXITED -> reload"},
      {1ms, "main", 1, "[webview-recovery] main: kind=RENDER_PROCESS_EXITED -> reload"},
      {0ms, "main", 2, "[webview-recovery] main: kind=RENDER_PROCESS_UNRESPONSIVE -> log-only"},
      {0ms, "main", 0, "[webview-recovery] main: kind=BROWSER_PROCESS_EXITED -> log-only"},
      {0ms, "main", 6, "[webview-recovery] main: kind=GPU_PROCESS_EXITED -> log-only"},
      {0ms, "main", 12, "[webview-recovery] main: kind=UNMAPPED -> log-only"},
  };
  int expected_reloads = 0;
  for (const auto& s : steps) {
    f.t += s.advance;
    on_webview_process_failed(f.app(), s.label, s.kind, reload);
    EXPECT_EQ(f.take(), std::vector<std::string>{s.line});
    if (std::string_view(s.line).ends_with("-> reload")) ++expected_reloads;
    EXPECT_EQ(reloads, expected_reloads) << s.line;
  }
}

TEST(WebviewRecovery, AFailedReloadRecordsNothing) {
  RecoveryFixture f;
  on_webview_process_failed(f.app(), "history", 1, [] { return Status(fail("view gone")); });
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] history: Reload() failed: view gone"});
  on_webview_process_failed(f.app(), "history", 1, [] { return Status{}; });
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] history: kind=RENDER_PROCESS_EXITED -> reload"});
}

TEST(WebviewRecovery, EveryCreatedWindowGetsOneHookAndARecreatedOneInheritsTheGuard) {
  RecoveryFixture f;
  auto w = ensure_window(f.app(), "settings");
  ASSERT_TRUE(w);
  ASSERT_TRUE(ensure_window(f.app(), "settings"));
  EXPECT_EQ(f.host().watches("settings"), 1);
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] hook attached: settings"});
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  EXPECT_EQ(f.host().reloads(), std::vector<std::string>{"settings"});
  (void)(*w)->destroy();
  f.take();
  f.t += 10s;
  ASSERT_TRUE(ensure_window(f.app(), "settings"));
  EXPECT_EQ(f.host().watches("settings"), 1);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  EXPECT_EQ(f.host().reloads().size(), 1u);
  auto lines = f.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[webview-recovery] settings: kind=RENDER_PROCESS_EXITED -> reload suppressed (crash-loop guard)");
}

}  // namespace
}  // namespace qarn
