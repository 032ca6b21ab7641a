/*
 * Tests the daily log, from the exact bytes of one line up to the sink shared by the whole
 * process. The writer tests push ready-made lines into a LogWriter and flush before reading the
 * file back, because another thread does the writing. The clock handed to the writer decides which
 * day's file is used, so tests that need a certain date pass a clock of their own. The sink tests
 * start from init_logging_in, whose handle has to stay alive for as long as records are to be
 * kept.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/panic_place.hpp"
#include "support/scratch_dir.hpp"

using namespace qarn;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using qarn::testing::read_file;

// The result is UTC, since sys_days carries no time zone. The last argument counts microseconds
// within the second: 42117 comes out as .042117.
SystemTime at(int y, int mo, int d, int h, int mi, int s, int us) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

using qarn::testing::ScratchDir;

// The level is padded on the left to five characters, hence two spaces before INFO and one before
// ERROR. A value passed through log_debug_text is quoted and escaped, so its line break cannot
// split the record; a plain value such as 3 goes in as it is.
TEST(LogFormat, ExactLineBytes) {
  struct Case {
    LogLevel level;
    std::vector<LogField> fields;
    std::string expect;
  } cases[] = {
      {LogLevel::Info, {}, "2026-01-31T08:05:09.042117Z  INFO qarn::x: hello\n"},
      {LogLevel::Warn, {}, "2026-01-31T08:05:09.042117Z  WARN qarn::x: hello\n"},
      {LogLevel::Error,
       {{"path", log_debug_text("a\"b\n")}, {"n", "3"}},
       "2026-01-31T08:05:09.042117Z ERROR qarn::x: hello path=\"a\\\"b\\n\" n=3\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_record(at(2026, 1, 31, 8, 5, 9, 42117), c.level, "qarn::x", "hello", c.fields), c.expect);
  // The name takes the UTC date, and the last second of a day still belongs to that day.
  EXPECT_EQ(log_file_name(at(2026, 1, 31, 23, 59, 59, 0)), "qarn.2026-01-31.log");
}

std::time_t now_t(SystemTime t) { return system_clock::to_time_t(t); }

TEST(LogPrune, SevenDayRuleOverOurOwnLogFilesOnly) {
  ScratchDir dir("log-test");
  const SystemTime now = at(2026, 3, 10, 12, 0, 0, 0);
  auto make = [&](const std::string& name, SystemTime written) {
    auto p = dir / name;
    std::ofstream(p) << "x";
    // Set after the file is written and closed, since writing would move the time back to the
    // present. File times have a clock of their own, so the system time is converted first.
    fs::last_write_time(p, file_clock::from_sys(written));
  };
  // Age comes from the modification time, not from the date in the name: the file named for March
  // 3 goes while the one named for March 2 stays. The limit is March 3, 12:00:00, and one second
  // earlier is too old.
  make("qarn.2026-03-03.log", now - days(7) - seconds(1));  // deleted
  make("qarn.2026-03-02.log", now - days(7));               // exactly seven days: stays
  make("qarn.2026-03-10.log", now + hours(5));              // in the future: stays
  make("qarn.2026-03-09.log", now - hours(1));              // stays
  // Not ours, however old: they stay.
  make("notes.txt", now - days(30));
  // These two names miss the pattern, one by its extra ending and one by its single-digit month.
  make("qarn.2026-02-01.log.bak", now - days(30));
  make("qarn.2026-2-01.log", now - days(30));
  // A folder stays even when both its name and its age would fit.
  fs::create_directories(dir / "qarn.2026-01-01.log");
  fs::last_write_time(dir / "qarn.2026-01-01.log", file_clock::from_sys(now - days(30)));
  // A link with our name goes by its own age, and only the link goes.
  ScratchDir outside("log-outside");
  std::ofstream(outside / "kept.txt") << "mine";
  fs::last_write_time(outside / "kept.txt", file_clock::from_sys(now - hours(1)));
  fs::create_symlink(outside / "kept.txt", dir / "qarn.2026-02-02.log");
  // Access time first, then modification time. fs::last_write_time follows links and would age the
  // target instead, so the link's own times are set with AT_SYMLINK_NOFOLLOW.
  const timespec old_link[2] = {{now_t(now - days(30)), 0}, {now_t(now - days(30)), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "qarn.2026-02-02.log").c_str(), old_link, AT_SYMLINK_NOFOLLOW), 0);

  prune_old_logs(dir.path(), now);

  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"qarn.2026-03-02.log", "qarn.2026-03-10.log", "qarn.2026-03-09.log",
                                         "notes.txt", "qarn.2026-02-01.log.bak", "qarn.2026-2-01.log",
                                         "qarn.2026-01-01.log"}));
  EXPECT_EQ(read_file(outside / "kept.txt"), "mine");
  prune_old_logs(dir / "missing", now);  // an unlistable folder is no error
}

// A clock the test sets; the writer reads it for each record it writes.
struct TestClock {
  // Atomic, because the test sets it while the writer's thread may be reading it.
  std::atomic<SystemTime::rep> ticks;
  explicit TestClock(SystemTime t) : ticks(t.time_since_epoch().count()) {}
  void set(SystemTime t) { ticks.store(t.time_since_epoch().count()); }
  SystemTime now() const { return SystemTime(SystemTime::duration(ticks.load())); }
};

TEST(LogWriter, SwitchesFileAtTheFirstRecordAfterMidnight) {
  ScratchDir dir("log-test");
  TestClock clock(at(2026, 1, 31, 23, 59, 59, 0));
  std::string error;
  auto w = LogWriter::open(
      dir.path(), [&] { return clock.now(); }, &error);
  ASSERT_TRUE(w) << error;
  const auto before = at(2026, 1, 31, 23, 59, 59, 999000);
  w->push(format_log_record(before, LogLevel::Info, "t", "first"));
  // Waits until the first line is on disk. Without this the clock could move on before the writer
  // reads it, and "first" would land in the February file.
  w->flush();
  // Emitted just before midnight, written just after: old time, new file.
  clock.set(at(2026, 2, 1, 0, 0, 0, 1000));
  w->push(format_log_record(before, LogLevel::Info, "t", "second"));
  w->flush();
  EXPECT_EQ(read_file(dir / "qarn.2026-01-31.log"), "2026-01-31T23:59:59.999000Z  INFO t: first\n");
  EXPECT_EQ(read_file(dir / "qarn.2026-02-01.log"), "2026-01-31T23:59:59.999000Z  INFO t: second\n");
}

TEST(LogWriter, AFullQueueDropsNewRecordsWithoutWaiting) {
  ScratchDir dir("log-test");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> clock_reads{0};
  std::string error;
  // The writer asks the clock before each write; holding it there stalls
  // the writer with the queue full.
  auto w = LogWriter::open(
      dir.path(),
      [&] {
        // The first reading happens while the writer is being opened and has to pass, or open
        // would never return. The second belongs to r0 and is held until the test lets go.
        if (clock_reads.fetch_add(1) >= 1) {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return release; });
        }
        return at(2026, 1, 1, 0, 0, 0, 0);
      },
      &error, /*capacity=*/3);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->push("r0\n"));
  while (clock_reads.load() < 2) std::this_thread::yield();  // r0 taken, writer stalled
  // r0 has already left the queue, so its three places take r1, r2 and r3, and r4 is the first
  // record with no room.
  EXPECT_TRUE(w->push("r1\n"));
  EXPECT_TRUE(w->push("r2\n"));
  EXPECT_TRUE(w->push("r3\n"));
  EXPECT_FALSE(w->push("r4\n"));
  EXPECT_EQ(w->dropped(), 1u);
  {
    // The flag changes under the mutex, so the writer cannot miss the wake-up between testing it
    // and going to sleep. This must come before the flush, which would otherwise wait for a
    // stalled writer.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  w->flush();
  EXPECT_EQ(read_file(dir / "qarn.2026-01-01.log"), "r0\nr1\nr2\nr3\n");
}

TEST(LogWriter, ReportsWhenTheFileCannotBeOpened) {
  ScratchDir dir("log-test");
  // A regular file where a parent folder is needed makes creating the folder fail whatever rights
  // the user running the test has.
  std::ofstream(dir / "file") << "x";
  std::string error;
  auto w = LogWriter::open(
      dir / "file" / "logs", [] { return system_clock::now(); }, &error);
  EXPECT_FALSE(w);
  EXPECT_TRUE(error.rfind("failed to create log directory: ", 0) == 0) << error;
}

TEST(LogWriter, AFifoInPlaceOfTheDaysFileIsRefusedWithoutBlocking) {
  ScratchDir dir("log-test");
  const fs::path today = dir / log_file_name(system_clock::now());
  ASSERT_EQ(::mkfifo(today.c_str(), 0600), 0);
  std::string error;
  std::shared_ptr<LogWriter> w;
  // Opening a FIFO for writing normally waits until someone reads from it, which would hang the
  // start of the program.
  EXPECT_TRUE(qarn::testing::returns_despite_fifo(today, [&] {
    w = LogWriter::open(
        dir.path(), [] { return system_clock::now(); }, &error);
  }));
  EXPECT_FALSE(w);
  EXPECT_EQ(error, "failed to create log file: not a regular file");
}

// A link in place of the day's file is not followed: its target never
// receives a line.
TEST(LogWriter, ALinkInPlaceOfTheDaysFileIsNotFollowed) {
  ScratchDir dir("log-test"), outside("log-outside");
  std::ofstream(outside / "target.txt") << "mine\n";
  fs::create_symlink(outside / "target.txt", dir / log_file_name(system_clock::now()));
  std::string error;
  auto w = LogWriter::open(
      dir.path(), [] { return system_clock::now(); }, &error);
  // Should a writer come back after all, a line is sent through it, so that the check of the
  // target shows whether the link was followed.
  if (w) {
    w->push("a line\n");
    w->flush();
  }
  EXPECT_FALSE(w);
  EXPECT_EQ(error, "failed to create log file: a symbolic link");
  EXPECT_EQ(read_file(outside / "target.txt"), "mine\n");
}

TEST(LogSink, PanicRecordSpansTwoLinesAndOnlyOneSinkInstalls) {
  ScratchDir dir("log-test");
  auto handle = init_logging_in(dir.path());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(install_log_sink(handle.writer));
  log_record(LogLevel::Debug, "qarn::t", "dropped below INFO");
  // The expected place is the log_panic call on the very next line, so nothing may come between
  // the two.
  const std::string place = fmt::format("tests/core/logging_test.cpp:{}:", __LINE__ + 1);
  log_panic(std::string_view("it broke"));
  log_panic(std::nullopt);
  handle.writer->flush();
  std::string text = read_file(handle.writer->current_file());
  handle = {};
  // The sink went with its last handle: another start installs its own.
  auto again = init_logging_in(dir.path());
  EXPECT_TRUE(again);

  auto first_nl = text.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  std::string line1 = text.substr(0, first_nl);
  // The timestamp takes 27 characters, from the year to the Z. Searching backwards from position 0
  // can match only at the start, so this is a prefix test.
  EXPECT_EQ(line1.substr(27).rfind(" ERROR qarn::logging: PANIC: " + place, 0), 0u) << line1;
  EXPECT_EQ(line1.back(), ':');
  EXPECT_TRUE(qarn::testing::names_a_log_panic_call(line1));
  auto rest = text.substr(first_nl + 1);
  EXPECT_EQ(rest.substr(0, rest.find('\n')), "it broke");
  // The panic without a message ends right after its column number. The one with a message has a
  // colon there, so it cannot satisfy this pattern.
  EXPECT_TRUE(std::regex_search(text, std::regex("PANIC: tests/core/logging_test.cpp:[0-9]+:[0-9]+\n")));
  EXPECT_EQ(text.find("dropped below INFO"), std::string::npos);
  // No escape byte means no terminal colours in the file.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LogSinkDeathTest, AnUncaughtExceptionIsRecordedWithThePlaceThatMetIt) {
  // Forked, so that the child writes into this folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  ScratchDir dir("log-test");
  EXPECT_DEATH(
      {
        // Held, as the application holds it: the sink lives with its handle.
        const auto log = init_logging_in(dir.path());
        install_panic_hook();
        // Out of a thread's function, where nothing catches it.
        std::thread([] { throw std::runtime_error("it broke"); }).join();
      },
      "");
  std::string text;
  // The child chose the file's name by its own clock, so the parent reads whatever it finds in the
  // folder.
  for (const auto& e : fs::directory_iterator(dir.path())) text += read_file(e.path());
  EXPECT_NE(text.find(":\nuncaught exception: it broke\n"), std::string::npos) << text;
  EXPECT_TRUE(qarn::testing::names_a_log_panic_call(text));
}

TEST(LogDir, FallsBackToAPrivateTemporaryFolder) {
  EXPECT_EQ(log_dir_for(fs::path("/data/app")), fs::path("/data/app/logs"));
  auto tmp = log_dir_for(std::nullopt);
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(tmp.filename(), "logs");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.parent_path().c_str(), &st), 0);
  // The folder above "logs" is the one that keeps others out, so its mode and owner are what
  // count.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(LogDir, MakesTheDataFoldersPrivateWhenItComesFirst) {
  // The log folder sits in the application-data folder, which holds the
  // settings too: whoever creates them, they are closed to others.
  struct Case {
    const char* what;
    std::function<bool(const fs::path& logs)> start;
  } cases[] = {
      {"init_logging_in",
       [](const fs::path& logs) {
         // The handle dies as this returns and takes the sink with it, so the next case starts
         // without one.
         return static_cast<bool>(init_logging_in(logs));
       }},
      {"LogWriter::open",
       [](const fs::path& logs) {
         return LogWriter::open(
                    logs, [] { return system_clock::now(); }, nullptr) != nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("log-test");
    const fs::path data = dir / "share" / "com.brenwick.qarn";
    ASSERT_TRUE(c.start(data / "logs"));
    // None of the three folders exists beforehand, so each mode is the work of the call under
    // test, including the outermost one.
    for (const fs::path& made : {dir / "share", data, data / "logs"}) {
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
  }
}

}  // namespace
