#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/logging.hpp"
#include "support/await_answer.hpp"
#include "support/scratch_dir.hpp"
#include "support/window_test_support.hpp"
#include "windows/webview_recovery.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_registry.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using platform::WebProcessFailure;

// The reports are read off standard error, and the log file's records of
// the recovery from a log of the fixture's own; the clock and the held
// reloads are the shell's fake scheduler.
struct RecoveryFixture : testing::ShellFixture {
  RecoveryFixture() { ::testing::internal::CaptureStderr(); }
  ~RecoveryFixture() {
    (void)::testing::internal::GetCapturedStderr();
    log = {};
  }
  // The recovery's messages in the log file so far.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    if (!log) return out;
    log.writer->flush();
    std::ifstream in(log.writer->current_file());
    const std::string target = "qarn::webview_recovery: ";
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(target); at != std::string::npos) out.push_back(line.substr(at + target.size()));
    return out;
  }
  // The report lines since the last take.
  std::vector<std::string> take() {
    std::istringstream err(::testing::internal::GetCapturedStderr());
    ::testing::internal::CaptureStderr();
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);)
      if (line.starts_with("[webview-recovery] ")) lines.push_back(line);
    return lines;
  }
  void advance(std::chrono::milliseconds d) { clock.scheduler.advance(d); }

  testing::ScratchDir log_dir{"recovery-log"};
  // A small queue: a fixture is made for every case.
  LogHandle log = [this] {
    auto writer = LogWriter::open(log_dir.path(), [] { return std::chrono::system_clock::now(); }, nullptr, 256);
    return writer && install_log_sink(writer) ? LogHandle{writer} : LogHandle{};
  }();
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
    std::vector<std::string> lines;
  } steps[] = {
      {0ms, "main", 1, {"[webview-recovery] main: kind=RENDER_PROCESS_EXITED -> reload"}},
      {29'999ms,
       "main",
       3,
       {"[webview-recovery] main: kind=FRAME_RENDER_PROCESS_EXITED -> reload suppressed (crash-loop guard)",
        "[webview-recovery] main: reload held for 1 s"}},
      {0ms, "settings", 1, {"[webview-recovery] settings: kind=RENDER_PROCESS_EXITED -> reload"}},
      // At 30 s the held reload runs.
      {1ms,
       "main",
       2,
       {"[webview-recovery] main: held reload -> reload",
        "[webview-recovery] main: kind=RENDER_PROCESS_UNRESPONSIVE -> log-only"}},
      {0ms, "main", 0, {"[webview-recovery] main: kind=BROWSER_PROCESS_EXITED -> log-only"}},
      {0ms, "main", 6, {"[webview-recovery] main: kind=GPU_PROCESS_EXITED -> log-only"}},
      {0ms, "main", 12, {"[webview-recovery] main: kind=UNMAPPED -> log-only"}},
      // 30 s after the last reload is due again.
      {30s, "main", 1, {"[webview-recovery] main: kind=RENDER_PROCESS_EXITED -> reload"}},
  };
  int expected_reloads = 0;
  for (const auto& s : steps) {
    f.advance(s.advance);
    on_webview_process_failed(f.app(), s.label, s.kind, {.reload = reload});
    EXPECT_EQ(f.take(), s.lines);
    for (const auto& l : s.lines) expected_reloads += l.ends_with("-> reload");
    EXPECT_EQ(reloads, expected_reloads) << s.lines.front();
  }
  f.advance(60s);
  EXPECT_EQ(reloads, expected_reloads);
  EXPECT_TRUE(f.take().empty());
}

// The guard holds a reload back, never for good: it runs once the guard's
// window has passed; when the page dies again right after each held reload
// the pause doubles up to five minutes, and a page that lives through the
// guard's window starts again from 30 s.
TEST(WebviewRecovery, AHeldReloadRunsLaterWithAGrowingPause) {
  RecoveryFixture f;
  int reloads = 0;
  auto reload = [&]() -> Status {
    ++reloads;
    return {};
  };
  const std::string suppressed =
      "[webview-recovery] main: kind=RENDER_PROCESS_EXITED -> reload suppressed (crash-loop guard)";
  on_webview_process_failed(f.app(), "main", 1, {.reload = reload});
  ASSERT_EQ(reloads, 1);
  f.take();
  // The page dies 5 s after each reload; the held reload comes after each pause.
  for (int pause : {30, 60, 120, 240, 300, 300}) {
    f.advance(5s);
    on_webview_process_failed(f.app(), "main", 1, {.reload = reload});
    EXPECT_EQ(f.take(), (std::vector<std::string>{suppressed, fmt::format("[webview-recovery] main: reload held for "
                                                                          "{} s",
                                                                          pause - 5)}));
    const int before = reloads;
    f.advance(std::chrono::seconds(pause - 5) - 1ms);
    EXPECT_EQ(reloads, before) << "ran before its pause of " << pause << " s";
    f.advance(1ms);
    EXPECT_EQ(reloads, before + 1) << "never ran after its pause of " << pause << " s";
    EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] main: held reload -> reload"});
  }
  // A second exit while one is held waits for the same reload.
  f.advance(5s);
  on_webview_process_failed(f.app(), "main", 1, {.reload = reload});
  f.take();
  on_webview_process_failed(f.app(), "main", 1, {.reload = reload});
  EXPECT_EQ(f.take(), std::vector<std::string>{suppressed});
  const int held_once = reloads;
  f.advance(300s);
  EXPECT_EQ(reloads, held_once + 1);
  f.take();
  // The page lives 40 s: reloaded at once, and the next hold is 30 s again.
  f.advance(40s);
  on_webview_process_failed(f.app(), "main", 1, {.reload = reload});
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] main: kind=RENDER_PROCESS_EXITED -> reload"});
  f.advance(5s);
  on_webview_process_failed(f.app(), "main", 1, {.reload = reload});
  EXPECT_EQ(f.take().back(), "[webview-recovery] main: reload held for 25 s");
}

TEST(WebviewRecovery, AFailedReloadRecordsNothing) {
  RecoveryFixture f;
  on_webview_process_failed(f.app(), "history", 1, {.reload = [] { return Status(fail("view gone")); }});
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] history: Reload() failed: view gone"});
  on_webview_process_failed(f.app(), "history", 1, {.reload = [] { return Status{}; }});
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] history: kind=RENDER_PROCESS_EXITED -> reload"});
}

TEST(WebviewRecovery, EveryCreatedWindowGetsOneHookAndARecreatedOneInheritsTheGuard) {
  RecoveryFixture f;
  auto w = ensure_window(f.app(), "settings");
  ASSERT_TRUE(w);
  ASSERT_TRUE(ensure_window(f.app(), "settings"));
  EXPECT_EQ(f.host().watches("settings"), 1);
  // Every window opened gets one: standard error stays quiet about it.
  EXPECT_EQ(f.take(), std::vector<std::string>{});
  EXPECT_EQ(f.logged(), std::vector<std::string>{});
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  EXPECT_EQ(f.host().reloads(), std::vector<std::string>{"settings"});
  (void)(*w)->destroy();
  f.take();
  f.advance(10s);  // nothing is held meanwhile
  ASSERT_TRUE(ensure_window(f.app(), "settings"));
  EXPECT_EQ(f.host().watches("settings"), 1);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  EXPECT_EQ(f.host().reloads().size(), 1u);
  auto lines = f.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{
                "[webview-recovery] settings: kind=RENDER_PROCESS_EXITED -> reload suppressed (crash-loop guard)",
                "[webview-recovery] settings: reload held for 20 s"}));
}

// A window made again under the label while a reload is held gets that
// reload; one that is gone by then is reported.
TEST(WebviewRecovery, AHeldReloadReachesTheLatestWindowOfItsLabel) {
  RecoveryFixture f;
  auto w = ensure_window(f.app(), "settings");
  ASSERT_TRUE(w);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  f.advance(1s);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  (void)(*w)->destroy();
  ASSERT_TRUE(ensure_window(f.app(), "settings"));
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  f.take();
  f.advance(29s);
  EXPECT_EQ(f.host().reloads(), (std::vector<std::string>{"settings", "settings"}));
  EXPECT_EQ(f.take(), std::vector<std::string>{"[webview-recovery] settings: held reload -> reload"});

  f.advance(1s);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  (void)f.host().get_window("settings")->destroy();
  f.take();
  f.advance(60s);
  EXPECT_EQ(f.take(), std::vector<std::string>{
                          "[webview-recovery] settings: held reload -> Reload() failed: the window is gone"});
}

// An overlay whose page is gone is closed at once instead of held, and the
// shortcuts it had released come back; so is one whose reload fails.
TEST(WebviewRecovery, AnOverlayWhosePageIsGoneIsClosedAndGivesTheShortcutsBack) {
  // A reloaded overlay would stay over the screen with its flow gone: it
  // closes at its page's first exit, and every exit after a new opening.
  for (const char* label : {"sniper", "screen-translate"}) {
    RecoveryFixture f;
    for (int opening = 1; opening <= 2; ++opening) {
      ASSERT_TRUE(ensure_window(f.app(), label));
      f.take();
      ASSERT_TRUE(f.host().fail_web_process(label, WebProcessFailure::Crashed));
      EXPECT_EQ(f.host().get_window(label), nullptr) << label << " was left over the screen";
      EXPECT_EQ(f.clock.restores(), opening);
      EXPECT_EQ(f.take(), (std::vector<std::string>{
                              fmt::format("[webview-recovery] {}: kind=RENDER_PROCESS_EXITED -> close", label),
                              fmt::format("[webview-recovery] {}: the overlay's page is gone: the overlay is closed "
                                          "and the shortcuts are back",
                                          label)}));
      EXPECT_TRUE(f.host().reloads().empty()) << "an overlay is never reloaded";
      EXPECT_EQ(f.clock.scheduler.pending_later(), 0u) << "nothing is held for a closed overlay";
      f.advance(2s);
    }
  }
}

// The guard holds only reloads nobody asked for: the user's summon, or
// opening the window, runs a held one at once.
TEST(WebviewRecovery, AUsersAskForTheWindowRunsItsHeldReloadAtOnce) {
  struct Case {
    const char* label;
    const char* cmd;
  } cases[] = {{"main", "show_main_window"},
               {"settings", "open_settings"},
               {"history", "open_history"},
               {"updater", "open_updater"}};
  for (const auto& c : cases) {
    RecoveryFixture f;
    if (std::string_view(c.label) == "main") {
      install_webview_recovery(f.app(), f.host().get_window("main"));
    } else {
      ASSERT_TRUE(ensure_window(f.app(), c.label));
    }
    ASSERT_TRUE(f.host().fail_web_process(c.label, WebProcessFailure::Crashed));
    f.advance(4s);
    ASSERT_TRUE(f.host().fail_web_process(c.label, WebProcessFailure::Crashed));
    ASSERT_EQ(f.host().reloads().size(), 1u) << c.label << ": the second exit is held";
    f.take();
    ASSERT_TRUE(testing::call_command(f.app(), c.cmd, Json::object(), f.host().get_window("main")));
    EXPECT_EQ(f.host().reloads().size(), 2u) << c.label << ": the held reload did not run";
    EXPECT_EQ(f.take(), (std::vector<std::string>{
                            fmt::format("[webview-recovery] {}: asked for by the user -> held reload now", c.label),
                            fmt::format("[webview-recovery] {}: held reload -> reload", c.label)}))
        << c.label;
    // Its time no longer does anything.
    f.advance(60s);
    EXPECT_EQ(f.host().reloads().size(), 2u) << c.label;
    // Asked for again with nothing held: nothing more.
    ASSERT_TRUE(testing::call_command(f.app(), c.cmd, Json::object(), f.host().get_window("main")));
    EXPECT_EQ(f.host().reloads().size(), 2u) << c.label;
  }
}

// A web process that does not answer the user's ask for its window may be
// busy: after a short grace the window in sight says that it does not
// answer and offers the reload; only one still silent long after is ended
// as if it had crashed, and its pages load again, the asked window's at
// once whatever its guard. Without an ask, not answering is only reported.
TEST(WebviewRecovery, AWebProcessSilentLongAfterTheUsersAskIsEndedAndReloaded) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* ask;  // nullptr: nobody asks
    // When it falls silent after the ask; none: before it.
    std::optional<milliseconds> silent_after_ask;
    std::optional<milliseconds> answers_after;  // after it fell silent
    bool crashed_10s_before;
    bool press_reload;  // the user presses the notice's button at the grace's end
    bool ended;
  } cases[] = {
      {"the summon finds it silent", "summon", {}, {}, false, false, true},
      {"it falls silent just after the summon", "summon", 4s, {}, false, false, true},
      {"it falls silent long after the summon", "summon", 11s, {}, false, false, false},
      {"opening Settings finds it silent", "open_settings", {}, {}, false, false, true},
      {"it answers again within the grace", "summon", {}, 2s, false, false, false},
      {"a page busy for 10 s answers before the end", "summon", {}, 10s, false, false, false},
      {"a page busy for 19 s answers before the end", "summon", {}, 19s, false, false, false},
      {"the user presses the offered reload", "summon", {}, {}, false, true, true},
      {"main was reloaded 10 s before: the ask does not wait for the guard", "summon", {}, {}, true, false, true},
      {"nobody asks", nullptr, {}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    RecoveryFixture f;
    install_webview_recovery(f.app(), f.host().get_window("main"));
    ASSERT_TRUE(ensure_window(f.app(), "settings"));
    const std::string asked = c.ask && std::string_view(c.ask) == "open_settings" ? "settings" : "main";
    if (c.crashed_10s_before) {
      ASSERT_TRUE(f.host().fail_web_process("main", WebProcessFailure::Crashed));
      f.advance(10s);
    }
    const auto reloads_before = f.host().reloads().size();
    f.take();
    auto fall_silent = [&] { f.host().set_web_process_responsive(asked, false); };
    if (!c.silent_after_ask) fall_silent();
    if (c.ask && std::string_view(c.ask) == "summon") {
      commands::show_main_where_user_works(f.app(), f.host().get_window("main"));
    } else if (c.ask) {
      ASSERT_TRUE(testing::call_command(f.app(), c.ask, Json::object(), f.host().get_window("main")));
    }
    // Main is in sight from the summon on; Settings, made for the ask,
    // shows once its page is drawn or after a wait of 4 s.
    const bool shown_later = c.ask && std::string_view(c.ask) == "open_settings";
    if (!shown_later) {
      ASSERT_TRUE(f.host().get_window(asked)->show());
    }
    milliseconds passed{0};
    auto until = [&](milliseconds t) {
      if (t > passed) f.advance(t - passed);
      passed = std::max(passed, t);
    };
    // The events in the order they happen, counted from the ask; a process
    // the engine calls silent soon after the ask is asked again then.
    const bool watched = c.ask && (!c.silent_after_ask || *c.silent_after_ask <= kAskFindsUnresponsive);
    const milliseconds from = watched ? c.silent_after_ask.value_or(0ms) : 0ms;
    std::optional<milliseconds> answer_at;
    if (c.answers_after) answer_at = c.silent_after_ask.value_or(0ms) + *c.answers_after;
    if (c.silent_after_ask) {
      until(*c.silent_after_ask);
      fall_silent();
    }
    const milliseconds grace_end = from + kUnresponsiveGrace;
    if (answer_at && *answer_at < grace_end) {
      until(*answer_at);
      f.host().set_web_process_responsive(asked, true);
    }
    until(grace_end);
    const bool silent_at_grace = watched && !(answer_at && *answer_at < grace_end);
    if (shown_later) {
      EXPECT_EQ(f.host().page_notice(asked), "") << c.name << ": a notice in a window not shown yet";
      until(5s);
      EXPECT_TRUE(f.host().get_window(asked)->is_visible().value_or(false)) << c.name;
    }
    EXPECT_EQ(f.host().page_notice(asked), silent_at_grace ? "This window is not answering. [Reload]" : "")
        << c.name;
    EXPECT_EQ(f.host().terminations(), 0) << c.name << ": a page that may be busy was ended";
    if (c.press_reload) {
      EXPECT_TRUE(f.host().press_page_notice(asked)) << c.name;
    }
    if (answer_at && *answer_at >= grace_end) {
      until(*answer_at);
      f.host().set_web_process_responsive(asked, true);
      EXPECT_EQ(f.host().page_notice(asked), "") << c.name << ": the notice stayed over a page that answers";
    }
    until(from + kEndUnansweredAfter - 1ms);
    EXPECT_EQ(f.host().terminations(), c.press_reload ? 1 : 0) << c.name;
    until(from + kEndUnansweredAfter);
    EXPECT_EQ(f.host().terminations(), c.ended ? 1 : 0) << c.name;
    const auto all = f.host().reloads();
    const std::vector<std::string> reloaded(all.begin() + static_cast<std::ptrdiff_t>(reloads_before), all.end());
    // Nothing more comes later: no reload was held for the ask.
    f.advance(60s);
    EXPECT_EQ(f.host().reloads(), all) << c.name;
    auto lines = f.take();
    const std::string answers_again = fmt::format("{}: its web process answers again -> no reload", asked);
    if (!c.ended) {
      EXPECT_EQ(reloaded, std::vector<std::string>{}) << c.name;
      // What the user saw is said on standard error; a silence over before
      // the grace only in the log, once.
      if (!c.ask || c.silent_after_ask || !silent_at_grace)
        EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                             "[webview-recovery] {}: kind=RENDER_PROCESS_UNRESPONSIVE -> log-only", asked)})
            << c.name;
      else
        EXPECT_EQ(lines.back(), "[webview-recovery] " + answers_again) << c.name;
      const auto logged = f.logged();
      EXPECT_EQ(std::count(logged.begin(), logged.end(), answers_again), c.ask && !c.silent_after_ask ? 1 : 0)
          << c.name;
      continue;
    }
    // Every window of the ended process loads again; the asked one at once.
    EXPECT_EQ(std::multiset<std::string>(reloaded.begin(), reloaded.end()),
              (std::multiset<std::string>{"main", "settings"}))
        << c.name;
    const std::string why = c.press_reload ? "and the user asked for the reload"
                                           : fmt::format("{} s after the user's ask", kEndUnansweredAfter.count());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("[webview-recovery] {}: kind=RENDER_PROCESS_UNRESPONSIVE {} -> web process ended",
                                    asked, why)),
              lines.end())
        << c.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("[webview-recovery] {}: kind=RENDER_PROCESS_EXITED -> reload", asked)),
              lines.end())
        << c.name;
    EXPECT_EQ(f.host().page_notice(asked), "") << c.name;
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        fmt::format("[webview-recovery] {}: its web process answers again -> no reload", asked)),
              lines.end())
        << c.name << ": the end of the process read as an answer";
  }
}

// A key or a click in a window is an ask of its page, as a summon is,
// whichever window it is: a page that does not answer it says so in the
// window once the grace is over, and its web process is ended at the end;
// the keys typed meanwhile are one ask. A page that answers is asked again
// at the next key, and nothing is said or left waiting.
TEST(WebviewRecovery, InputToAWindowWhosePageDoesNotAnswerIsSaidThenEnded) {
  for (const char* label : {"main", "settings", "history"}) {
    SCOPED_TRACE(label);
    RecoveryFixture f;
    if (std::string_view(label) == "main") {
      install_webview_recovery(f.app(), f.host().get_window("main"));
    } else {
      ASSERT_TRUE(ensure_window(f.app(), label));
    }
    ASSERT_TRUE(f.host().get_window(label)->show());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(f.host().give_input(label));
      f.advance(15ms);
    }
    f.advance(11s);
    EXPECT_EQ(f.host().page_notice(label), "");
    EXPECT_EQ(f.clock.scheduler.pending_later(), 0u) << "a check outlived the keys";
    EXPECT_EQ(f.take(), std::vector<std::string>{});
    EXPECT_EQ(f.logged(), std::vector<std::string>{});

    // Stopped: the engine says so before anyone asks; then "abc" is typed,
    // and the engine's own finding comes while the ask waits.
    f.host().set_web_process_responsive(label, false);
    f.take();
    const int probes = f.host().probes(label);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(f.host().give_input(label));
      f.advance(120ms);
    }
    EXPECT_EQ(f.host().probes(label), probes + 1) << "each key asked the page again";
    // Summoned meanwhile: the same ask, said at the same time.
    if (std::string_view(label) == "main") commands::show_main_where_user_works(f.app(), f.host().get_window("main"));
    f.advance(2s);
    ASSERT_TRUE(f.host().fail_web_process(label, WebProcessFailure::Unresponsive));
    f.advance(kUnresponsiveGrace - 2360ms - 1ms);
    EXPECT_EQ(f.host().page_notice(label), "") << "said before the grace was over";
    f.advance(1ms);
    EXPECT_EQ(f.host().page_notice(label), "This window is not answering. [Reload]");
    EXPECT_EQ(f.take(), std::vector<std::string>{fmt::format("[webview-recovery] {}: its web process does not "
                                                             "answer 3 s after the user's ask -> said in the window",
                                                             label)});
    // Keys on the notice ask nothing more.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.host().give_input(label));
    EXPECT_EQ(f.host().probes(label), probes + 1);
    f.advance(kEndUnansweredAfter - kUnresponsiveGrace - 1ms);
    EXPECT_EQ(f.host().terminations(), 0);
    const auto reloads = f.host().reloads().size();
    f.advance(1ms);
    EXPECT_EQ(f.host().terminations(), 1) << "the stopped page was never ended";
    const auto all = f.host().reloads();
    EXPECT_NE(std::find(all.begin() + static_cast<std::ptrdiff_t>(reloads), all.end(), label), all.end())
        << "the window's page was not loaded again";
    EXPECT_EQ(f.host().page_notice(label), "");
  }
}

// A window in sight is one the user works in: a second exit within the
// guard reloads it at once; only a page that dies again right after is
// held, and its window says so and offers the reload. A window out of
// sight is held from the second exit on, silently.
TEST(WebviewRecovery, AWindowInSightIsReloadedWithinTheGuardAndSaysSoWhenHeld) {
  RecoveryFixture f;
  ASSERT_TRUE(ensure_window(f.app(), "settings"));
  ASSERT_TRUE(ensure_window(f.app(), "history"));
  ASSERT_TRUE(f.host().get_window("settings")->show());
  auto fail_both = [&] {
    ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
    ASSERT_TRUE(f.host().fail_web_process("history", WebProcessFailure::Crashed));
  };
  auto reloads_of = [&](const std::string& label) {
    auto all = f.host().reloads();
    return std::count(all.begin(), all.end(), label);
  };
  ASSERT_NO_FATAL_FAILURE(fail_both());
  EXPECT_EQ(reloads_of("settings"), 1);
  EXPECT_EQ(reloads_of("history"), 1);
  f.take();
  f.advance(4500ms);
  ASSERT_NO_FATAL_FAILURE(fail_both());
  EXPECT_EQ(reloads_of("settings"), 2) << "the window in sight was left blank";
  EXPECT_EQ(reloads_of("history"), 1);
  EXPECT_EQ(f.host().page_notice("settings"), "");
  EXPECT_EQ(f.host().page_notice("history"), "") << "nobody sees it";
  EXPECT_EQ(f.take(), (std::vector<std::string>{
                          "[webview-recovery] settings: kind=RENDER_PROCESS_EXITED -> reload (in sight, within the "
                          "crash-loop guard)",
                          "[webview-recovery] history: kind=RENDER_PROCESS_EXITED -> reload suppressed (crash-loop "
                          "guard)",
                          "[webview-recovery] history: reload held for 26 s"}));
  // Dies again right after: held, said in the window, with the reload.
  f.advance(1s);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  EXPECT_EQ(reloads_of("settings"), 2);
  EXPECT_EQ(f.host().page_notice("settings"), "This window stopped working several times in a row. [Reload]");
  EXPECT_TRUE(f.host().press_page_notice("settings"));
  EXPECT_EQ(reloads_of("settings"), 3) << "the offered reload did not run";
  EXPECT_EQ(f.host().page_notice("settings"), "");
  // Its held time does nothing more; the hidden one's reload still comes.
  f.advance(60s);
  EXPECT_EQ(reloads_of("settings"), 3);
  EXPECT_EQ(reloads_of("history"), 2);
  // Once the guard's window has passed, a window in sight gets its extra
  // reload again.
  f.take();
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  f.advance(2s);
  ASSERT_TRUE(f.host().fail_web_process("settings", WebProcessFailure::Crashed));
  EXPECT_EQ(reloads_of("settings"), 5);
}

}  // namespace
}  // namespace qarn
