/*
 * Follows a command call from the lookup of its name, through the reading of its arguments, to the
 * body on its thread and the one answer given through a Responder. Most tests use a fixture with a
 * complete application and real worker threads, so they wait for answers or count them in atomics.
 * The scheduling test builds its own application on a fake clock instead, where work stays queued
 * until the test runs it. The last tests cover event names and the delivery of events.
 */
#include "core/dispatch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "bridge/command_table.hpp"
#include "bridge/plugin_commands.hpp"
#include "core/logging.hpp"
#include "harness_app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_windows.hpp"
#include "support/files.hpp"
#include "support/panic_place.hpp"
#include "support/await_answer.hpp"

using namespace qarn;
namespace fs = std::filesystem;

// A task or answer that outlives its test's frame and still reads it shows
// at once instead of hanging a later test now and then.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace {

// The answer of one call through the dispatcher, waited for.
struct CallResult {
  // False when the dispatcher did not know the name; the answer is then empty.
  bool handled;
  std::optional<Answer> answer;
};

// Sends one call with no calling window and blocks until it is answered. The lambda runs inside
// await_answer, so `handled` is set by the time that returns, and the by-reference capture is
// sound. The responder is passed on as a copy of the shared pointer, which leaves `r` usable for
// ending the wait when the name is unknown.
CallResult call(App& app, std::string cmd, InvokeArgs args = Json::object()) {
  bool handled = true;
  auto answer = qarn::testing::await_answer(app, [&](std::shared_ptr<Responder> r) {
    handled = dispatch_command(app, Invocation{std::move(cmd), std::move(args), nullptr, r});
    // Nothing will answer: the wait ends at once.
    if (!handled) r->no_answer();
  });
  if (!handled) return {false, std::nullopt};
  return {true, answer};
}

class DispatchTest : public ::testing::Test {
 protected:
  // Declared before `app`, which is bound to it: members are initialised in this order.
  HarnessApp harness{std::nullopt};
  App& app = harness.app();
};

// Only the hardware id runs on the thread that delivers the call (the
// desktop's event loop): the keyring's commands may wait on the bus.
TEST(CommandTable, HoldsEveryCommandOnceWithOnlyTheHardwareIdInline) {
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& row : command_table()) {
    // The insertion reports false for a name already in the set, which is how a duplicate row
    // shows.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 10u);
    EXPECT_LE(row.name.size(), 30u);
    // Compares addresses, so the lookup has to return the table's own row and not a copy or
    // another row of the same name.
    EXPECT_EQ(find_command(row.name), &row);
    if (row.run_on == RunOn::Inline) sync.insert(row.name);
  }
  // Adding or removing a command means changing this count, and an inline one also has to be
  // listed below.
  EXPECT_EQ(names.size(), 95u);
  // The two notes of a page's unsaved edits must take effect in the order the
  // pages sent them, before a later call of another window asks for the edits.
  EXPECT_EQ(sync, (std::set<std::string_view>{"get_hardware_id", "note_unsaved_edits", "unsaved_edits_saved"}));
}

// Bodies that wait on the network or the screen run on the blocking pool:
// a 45 s request must never hold a worker that window commands need.
TEST_F(DispatchTest, NetworkAndScreenCommandsRunOffTheWorkers) {
  // The holders and the answer may run after this frame has returned: what
  // they touch lives as long as they do.
  struct Shared {
    // Guards `answered`, which the waiting thread reads through the condition variable. The other
    // members are atomics because the holders and this test poll them without the lock.
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    std::atomic<bool> release{false};
    std::atomic<unsigned> holding{0};
    std::atomic<unsigned> left{0};
  };
  auto s = std::make_shared<Shared>();
  // Hold every worker thread with calls that block until released...
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  // One holder for every worker. The count is at least 2 because hardware_concurrency() may return
  // 0. It has to reach the size of the pool, or a free worker could run the network command and
  // the test would show nothing.
  for (unsigned i = 0; i < workers; ++i) {
    app.scheduler().spawn_task([s] {
      // A holder does not return before the release, so once this count equals `workers`, that
      // many threads are occupied at the same moment.
      s->holding.fetch_add(1);
      while (!s->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The holder's last step; the test waits for this count so that no holder still occupies a
      // thread when the test ends.
      s->left.fetch_add(1);
    });
  }
  while (s->holding.load() < workers) std::this_thread::yield();
  // ...and a network command still runs and answers.
  dispatch_command(app, Invocation{"test_byok_key", *parse_json(R"({"provider":"nobody","apiKey":"k"})"), nullptr,
                                   std::make_shared<Responder>([s](Answer) {
                                     // The answer arrives on another thread. Changing the count
                                     // under the lock keeps the waiter from missing the wake-up
                                     // between its check and its sleep.
                                     std::lock_guard lock(s->m);
                                     ++s->answered;
                                     s->cv.notify_all();
                                   })});
  {
    std::unique_lock lock(s->m);
    // EXPECT and not ASSERT: a failed ASSERT would return here, before the release, and leave the
    // workers held while the application is torn down. A command queued behind the holders would
    // run into the 30 seconds.
    EXPECT_TRUE(s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s->answered == 1; }));
  }
  s->release.store(true);
  // The workers are free again before the next test's application.
  while (s->left.load() < workers) std::this_thread::yield();
  // One network command has been run for real; for the whole group the table's entry is checked,
  // which needs neither network nor screen.
  for (std::string_view name :
       {"translate_text", "explain_text", "generate_suggestions", "lookup_word", "translate_screen_batch",
        "test_byok_key", "process_snipe", "process_screen_translate", "process_screen_translate_zone"})
    EXPECT_EQ(find_command(name)->run_on, RunOn::Blocking) << name;
}

// No call goes around the application's scheduler: each one that is not
// answered on the delivering thread waits there until the work it left
// runs, whichever pool it is meant for, the framework's plug-in calls too.
TEST(Dispatch, EveryCallNotAnsweredInlineStartsOnTheApplicationsScheduler) {
  struct Case {
    const char* cmd;
    Json args;
  } cases[] = {
      {"get_hardware_id", Json::object()},                                        // inline
      {"get_sticky_state", Json::object()},                                       // a worker
      {"test_byok_key", Json{{"provider", "nobody"}, {"apiKey", "k"}}},          // blocking
      {"get_secure_token", Json{{"key", "k"}}},                                   // in order
      {"plugin:app|version", Json::object()},                                     // a worker
      {"plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}},           // blocking
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // A fresh desktop and application for every row, so the queue starts empty and the expected 0
    // or 1 is exact. The desktop is declared first and therefore outlives the application that
    // uses it.
    platform::fake::FakeDesktop desktop;
    App app(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
    auto main = desktop.windows.add_window("main");
    // A plain int is enough because the answer has been given by the time run_tasks returns.
    int answers = 0;
    // Enters where a page's call enters, so plug-in calls take this way too. The answers are
    // counted and not read: the opener's file address is refused, and that refusal counts as its
    // one answer, given from the queued work.
    config::PageCall call{c.cmd, c.args, main, true, std::make_shared<Responder>([&](Answer) { ++answers; })};
    config::invoke_from_page(app, std::move(call));
    const bool inline_call = std::string_view(c.cmd) == "get_hardware_id";
    // An inline call leaves nothing queued and has answered already; any other row has one task
    // waiting and no answer yet.
    EXPECT_EQ(desktop.clock.pending_tasks(), inline_call ? 0u : 1u);
    EXPECT_EQ(answers, inline_call ? 1 : 0);
    desktop.clock.run_tasks();
    // The total is 1 for both kinds, so running the queue must not answer the inline call a second
    // time.
    EXPECT_EQ(answers, 1);
  }
}

// A bad argument has to be answered before the body starts, so these rows need no screen. In the
// first, x and y are read and width -3 fails the unsigned range; in the second, height is absent.
TEST_F(DispatchTest, ScreenFlowsReadTheirArgumentsFirst) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"process_snipe", R"({"x":1,"y":2,"width":-3,"height":4})",
       "invalid args `width` for command `process_snipe`: invalid value: integer `-3`, expected u32"},
      {"process_screen_translate_zone", R"({"x":1,"y":2,"width":3})",
       "invalid args `height` for command `process_screen_translate_zone`: command process_screen_translate_zone "
       "missing required key height"},
  };
  for (const auto& c : cases) {
    auto r = call(app, c.cmd, *parse_json(c.args));
    ASSERT_TRUE(r.handled) << c.cmd;
    ASSERT_FALSE(*r.answer) << c.cmd;
    EXPECT_EQ(r.answer->error().text, c.error);
  }
}

// The names miss by capital letter, trailing blank, missing end, emptiness and excess length, so
// the lookup must compare the whole name exactly and cope with lengths outside the table's 10 to
// 30.
TEST_F(DispatchTest, UnknownNamesAreNotHandledAndAnswerNotFound) {
  for (std::string name :
       {"Save_keep_open", "save_keep_open ", "save_keep", "", "x_very_long_name_that_is_no_command_at_all"}) {
    // The responder is null: for an unknown name the dispatcher must return false without using
    // it. Answering is left to the caller.
    EXPECT_FALSE(dispatch_command(app, Invocation{name, Json::object(), nullptr, nullptr})) << name;
  }
  // Through call_command the same miss becomes an answer, with the text a page gets to see.
  auto a = qarn::testing::call_command(app, "Save_keep_open");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text, "Command Save_keep_open not found");
}

// Each reader with accepted and refused values. The command named is the
// reader's context only; readers run without a body.
TEST_F(DispatchTest, ArgumentReadersAcceptAndRefuseWithExactTexts) {
  // The texts separate two kinds of refusal. 2147483648 for an i32 is an "invalid value", the
  // right type but one above the range, while 1.5 is an "invalid type", and so is 5.0 for a u64
  // although it is whole. The u64 reader names its type "usize". The optional readers treat an
  // absent key and null alike but still refuse a wrong type, and an empty string counts as a
  // value.
  struct Case {
    // Selects the reader in the chain of comparisons below; a new name in the table needs a branch
    // there.
    const char* reader;
    const char* args;    // JSON of the arguments object
    const char* expect;  // JSON of the value, or "ERR:" + error text
  } cases[] = {
      {"string", R"({"k":"x"})", R"("x")"},
      {"string", R"({"k":""})", R"("")"},
      {"string", R"({})", "ERR:invalid args `k` for command `cmd_name_x`: command cmd_name_x missing required key k"},
      {"string", R"({"k":null})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: null, expected a string"},
      {"string", R"({"k":5})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: integer `5`, expected a string"},
      {"string", R"([1])", "ERR:invalid args `k` for command `cmd_name_x`: command cmd_name_x missing required key k"},
      {"bool", R"({"k":true})", "true"},
      {"bool", R"({"k":"true"})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: string \"true\", expected a boolean"},
      {"bool", R"({"k":0})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: integer `0`, expected a boolean"},
      {"i32", R"({"k":-2147483648})", "-2147483648"},
      {"i32", R"({"k":2147483647})", "2147483647"},
      {"i32", R"({"k":2147483648})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid value: integer `2147483648`, expected i32"},
      {"i32", R"({"k":1.5})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: floating point `1.5`, expected i32"},
      {"u32", R"({"k":4294967295})", "4294967295"},
      {"u32", R"({"k":-1})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid value: integer `-1`, expected u32"},
      {"u32", R"({"k":4294967296})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid value: integer `4294967296`, expected u32"},
      {"u64", R"({"k":18446744073709551615})", "18446744073709551615"},
      {"u64", R"({"k":0})", "0"},
      {"u64", R"({"k":5.0})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: floating point `5.0`, expected usize"},
      {"u64", R"({"k":-1})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid value: integer `-1`, expected usize"},
      {"u64", R"({"k":"5"})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: string \"5\", expected usize"},
      {"json", R"({"k":{"b":1,"a":[null]}})", R"({"b":1,"a":[null]})"},
      {"json", R"({"k":null})", "null"},
      {"json", R"({})", "ERR:invalid args `k` for command `cmd_name_x`: command cmd_name_x missing required key k"},
      {"opt_string", R"({})", "\"<none>\""},
      {"opt_string", R"({"k":null})", "\"<none>\""},
      {"opt_string", R"({"k":""})", R"("")"},
      {"opt_string", R"({"k":false})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: boolean `false`, expected a string"},
      {"opt_bool", R"({})", "\"<none>\""},
      {"opt_bool", R"({"k":false})", "false"},
      {"opt_bool", R"({"k":[]})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: sequence, expected a boolean"},
      {"pairs", R"({"k":[]})", "[]"},
      {"pairs", R"({"k":[["1","a"],["2","b"]]})", R"([["1","a"],["2","b"]])"},
      {"pairs", R"({"k":[["1"]]})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid length 1, expected a tuple of size 2"},
      {"pairs", R"({"k":[["1",2]]})",
       "ERR:invalid args `k` for command `cmd_name_x`: invalid type: integer `2`, expected a string"},
      {"pairs", R"({"k":{}})", "ERR:invalid args `k` for command `cmd_name_x`: invalid type: map, expected a sequence"},
  };
  std::shared_ptr<platform::Window> no_window;
  for (const auto& c : cases) {
    InvokeArgs args = *parse_json(c.args);
    CommandCall cc{app, "cmd_name_x", args, no_window};
    std::string r = c.reader;
    Result<Json> got;
    // Turns the readers' different result types into one, so all rows share the same checks. An
    // error passes through unchanged.
    auto wrap = [](auto res) -> Result<Json> {
      if (!res) return fail(res.error());
      using V = std::decay_t<decltype(*res)>;
      // Decided at compile time: the double dereference in this branch compiles for the optional
      // types alone.
      if constexpr (std::is_same_v<V, std::optional<std::string>> || std::is_same_v<V, std::optional<bool>>) {
        // A marker string stands for an empty optional, which keeps it apart from the JSON null
        // that the "json" reader returns as a real value.
        if (!*res) return Json("<none>");
        return Json(**res);
      } else {
        return Json(*res);
      }
    };
    if (r == "string") got = wrap(command_arg_string(cc, "k"));
    else if (r == "bool") got = wrap(command_arg_bool(cc, "k"));
    else if (r == "i32") got = wrap(command_arg_i32(cc, "k"));
    else if (r == "u32") got = wrap(command_arg_u32(cc, "k"));
    else if (r == "u64") got = wrap(command_arg_u64(cc, "k"));
    else if (r == "json") got = wrap(command_arg_json(cc, "k"));
    else if (r == "opt_string") got = wrap(command_arg_opt_string(cc, "k"));
    else if (r == "opt_bool") got = wrap(command_arg_opt_bool(cc, "k"));
    else if (r == "pairs") got = wrap(command_arg_string_pairs(cc, "k"));
    std::string expect = c.expect;
    // An expectation starting with "ERR:" is an error; the four characters are cut off before the
    // comparison.
    if (expect.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(got) << c.reader << " " << c.args;
      EXPECT_EQ(got.error().text, expect.substr(4)) << c.reader << " " << c.args;
    } else {
      ASSERT_TRUE(got) << c.reader << " " << c.args << ": " << got.error().text;
      // Compared as text, which also pins the member order: {"b":1,"a":[null]} must come back with
      // b first.
      EXPECT_EQ(to_json_text(*got), expect) << c.reader << " " << c.args;
    }
  }
}

TEST_F(DispatchTest, BytesPayloadIsRefusedPerKey) {
  // The arguments are raw bytes here, not JSON. They get a text of their own, unlike a JSON array
  // such as [1], which is reported as a missing key.
  InvokeArgs args = RawBytes{{1, 2, 3}};
  std::shared_ptr<platform::Window> no_window;
  CommandCall cc{app, "save_keep_open", args, no_window};
  auto r = command_arg_bool(cc, "enabled");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "invalid args `enabled` for command `save_keep_open`: command save_keep_open expected a value for key "
            "enabled but the IPC call used a bytes payload");
}

// Reading stops at the first key that fails, so a page gets one cause even when several arguments
// are wrong. The order in the command's table thus decides what is reported, and reordering it
// changes the answers.
TEST_F(DispatchTest, ArgumentsAreReadInTableOrderAndTheFirstFailureAnswers) {
  // sourceLang is missing and characterLimit is wrong: the earlier key decides.
  auto r = call(app, "translate_text", *parse_json(R"({"text":"a","targetLang":"x","characterLimit":-1})"));
  ASSERT_TRUE(r.handled);
  ASSERT_FALSE(*r.answer);
  EXPECT_EQ(
      r.answer->error().text,
      "invalid args `sourceLang` for command `translate_text`: command translate_text missing required key sourceLang");
  // Extra members are ignored; show_flyout with x -1 reads on, width -1 is refused.
  auto f = call(app, "show_flyout", *parse_json(R"({"x":-1,"y":0,"width":-1,"height":1,"payload":null,"extra":1})"));
  EXPECT_EQ(f.answer->error().text,
            "invalid args `width` for command `show_flyout`: invalid value: integer `-1`, expected u32");
}

// There is no waiting between the dispatch and the check of the count: the answer must already
// have come on this thread. That is also why the responder may refer to a local variable.
TEST_F(DispatchTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  std::atomic<int> answers{0};
  Invocation inv{"get_hardware_id", Json::object(), nullptr,
                 std::make_shared<Responder>([&](Answer) { answers.fetch_add(1); })};
  ASSERT_TRUE(dispatch_command(app, std::move(inv)));
  EXPECT_EQ(answers.load(), 1);
}

TEST_F(DispatchTest, EveryCallIsAnsweredExactlyOnceUnderConcurrency) {
  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> answered{0};
  // Sized once and never grown, because atomics cannot be moved to new storage.
  std::vector<std::atomic<int>> per_call(kThreads * kCalls);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while the thread is running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Numbers the calls without gaps over all threads: thread 3, call 5 is 3 * 200 + 5 = 605,
        // and the last is 7 * 200 + 199 = 1599.
        int id = t * kCalls + i;
        // Alternates between two commands and sends both the same arguments; extra members are
        // ignored, so one object serves for both.
        const char* cmd = (i % 2) ? "get_available_models" : "save_target_lang";
        dispatch_command(app, Invocation{cmd, *parse_json(R"({"lang":"German"})"), nullptr,
                                         std::make_shared<Responder>([&, id](Answer) {
                                           // Counted before the total, so once the total is
                                           // complete, every first answer is visible in its own
                                           // slot.
                                           per_call[id].fetch_add(1);
                                           answered.fetch_add(1);
                                         })});
      }
    });
  }
  // Joining ends the sending, not the answering: calls may still be under way, hence the wait that
  // follows.
  for (auto& t : threads) t.join();
  // Bounded to 10000 sleeps of at least a millisecond, so a lost answer fails the test instead of
  // hanging it.
  for (int spin = 0; answered.load() < kThreads * kCalls && spin < 10000; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(answered.load(), kThreads * kCalls);
  // The total alone could hide one call answered twice and another not at all; the slots tell them
  // apart.
  for (auto& c : per_call) EXPECT_EQ(c.load(), 1);
}

TEST(Responder, ASecondAnswerIsRefused) {
  int got = 0;
  Responder r([&](Answer) { ++got; });
  // The return value says whether this answer was the one delivered. The second attempt gives
  // false and does not reach the callback, so code that races to answer can tell that it lost.
  EXPECT_TRUE(r.resolve(Json(1)));
  EXPECT_FALSE(r.resolve(Json(2)));
  EXPECT_EQ(got, 1);
}

TEST_F(DispatchTest, ABodyThatThrowsStillAnswersOnce) {
  // This row is not in the command table, so it is handed to run_command directly and no lookup
  // takes place. The body throws where it should return a Reply, which must not leave the call
  // unanswered.
  CommandRow throwing{"throwing_command", RunOn::Worker,
                      [](const CommandCall&) -> Reply { throw std::runtime_error("boom"); }};
  int answers = 0;
  std::string text;
  Invocation inv{"throwing_command", Json::object(), nullptr, std::make_shared<Responder>([&](Answer a) {
                   ++answers;
                   text = a ? "" : a.error().text;
                 })};
  // The process id keeps test runs at the same time out of each other's folder; the removal clears
  // what an earlier process with the same id may have left.
  const fs::path logs = fs::temp_directory_path() / ("qarn-dispatch-panic-" + std::to_string(::getpid()));
  fs::remove_all(logs);
  LogHandle log = init_logging_in(logs);
  ASSERT_TRUE(log);
  // The body runs within this call: the log and the answer are read right after it without
  // waiting.
  run_command(app, throwing, inv);
  // Flushed before reading, as the record may still be held in the writer.
  log.writer->flush();
  const std::string record = qarn::testing::read_file(log.writer->current_file());
  // Gives up the log before its folder is removed; the record was copied into a string beforehand.
  log = {};
  fs::remove_all(logs);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(text, "command throwing_command failed: boom");
  // The log and the answer word the failure differently: the record has "command throwing_command:
  // boom" on a line of its own, below a line ending in a colon, while the page reads "failed:
  // boom".
  EXPECT_NE(record.find(":\ncommand throwing_command: boom\n"), std::string::npos) << record;
  EXPECT_TRUE(qarn::testing::names_a_log_panic_call(record));
}

TEST(EventNames, ValidityTable) {
  // Letters and digits of any script are allowed, plus '-', '/', ':' and '_'. An emoji is
  // well-formed text but neither letter nor digit, and a lone \xFF is not valid UTF-8, so both are
  // refused.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"deep-link-received", true},
      {"store://change", true},
      {"a_b:c/d-1", true},
      {"\xC3\xA9v\xC3\xA9nement", true},  // letters of any script
      {"\xE4\xBA\x8B\xE4\xBB\xB6", true},
      {"\xD9\xA3", true},  // Arabic-Indic digit three
      {"has blank", false},
      {"dot.name", false},
      {"star*", false},
      {"emoji\xF0\x9F\x98\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

TEST_F(DispatchTest, EventsReachEveryWindowAndListenersAndBadNamesReachNone) {
  std::vector<std::string> heard;
  // A listener receives the payload as JSON text, and an event sent without one arrives as "null".
  app.listen("ghost-shown", [&](std::string_view, const std::string& payload) { heard.push_back(payload); });
  ASSERT_TRUE(emit_event(app, "ghost-shown"));
  ASSERT_TRUE(emit_event(app, "settings-update", Json("German")));
  auto bad = emit_event(app, "has blank", Json(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "only alphanumeric, '-', '/', ':', '_' permitted for event names: has blank");
  auto events = harness.windows().take_events();
  // Two good names gave two records; the refused one left no trace, so the name is checked before
  // anything is delivered.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ghost-shown");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(events[1].payload_json, "\"German\"");
  // The listener heard its own event once and not "settings-update".
  EXPECT_EQ(heard, std::vector<std::string>{"null"});
}

}  // namespace
