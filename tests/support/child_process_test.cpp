// The tests' one way to start a program: what the child is given (its
// environment, its streams), what the test reads back, and how it ends.
#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.hpp"

namespace qarn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stream = ChildOptions::Stream;

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChildProcess, GivesTheChildItsEnvironmentAndStreamsAsAsked) {
  ScratchDir scratch("child-process");
  ::setenv("QARN_CHILD_TEST_KEPT", "kept", 1);
  ::setenv("QARN_CHILD_TEST_REPLACED", "old", 1);
  const fs::path file = scratch.path() / "file.txt";
  struct Case {
    const char* what;
    std::string script;
    ChildOptions options;
    std::string before;  // in the file before the start
    std::string output, file;
  } cases[] = {
      {"additions beside the test's own",
       "printf '%s %s' \"$QARN_CHILD_TEST_KEPT\" \"$QARN_CHILD_TEST_REPLACED\"",
       {.output = Stream::Pipe, .environment = {{"QARN_CHILD_TEST_REPLACED", "new"}}},
       "",
       "kept new",
       ""},
      {"only what the test gives",
       "printf '%s|%s' \"$QARN_CHILD_TEST_KEPT\" \"$ONLY\"",
       {.output = Stream::Pipe, .environment = {{"ONLY", "this"}}, .inherit_environment = false},
       "",
       "|this",
       ""},
      {"errors into a file made anew",
       "echo out; echo err >&2",
       {.output = Stream::Pipe, .errors = Stream::File, .errors_file = file},
       "stale\n",
       "out\n",
       "err\n"},
      {"errors added to a file",
       "echo err >&2",
       {.output = Stream::Pipe, .errors = Stream::File, .errors_file = file, .append_files = true},
       "earlier\n",
       "",
       "earlier\nerr\n"},
      {"output into a file, input from one",
       "cat",
       {.input = Stream::File, .output = Stream::File, .input_file = file.string() + ".in", .output_file = file},
       "",
       "",
       "typed\n"},
      {"ended by itself in a copy of this process",
       "echo forked",
       {.output = Stream::Pipe, .ends_with_test = true},
       "",
       "forked\n",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file) << c.before;
    std::ofstream(file.string() + ".in") << "typed\n";
    ChildProcess child({"sh", "-c", c.script}, c.options);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.read_all(30s), c.output);
    EXPECT_EQ(child.exit_code(30s), 0);
    EXPECT_EQ(text_of(file), c.file.empty() ? c.before : c.file);
  }
  ::unsetenv("QARN_CHILD_TEST_KEPT");
  ::unsetenv("QARN_CHILD_TEST_REPLACED");
}

TEST(ChildProcess, ReadsLinesWithTheirBoundAndTellsHowItEnded) {
  // An empty line is a line; the end is none.
  ChildProcess lines({"sh", "-c", "printf '\\nsecond\\n'; read x; echo \"got $x\""},
                     {.input = Stream::Pipe, .output = Stream::Pipe});
  EXPECT_EQ(lines.read_line(30s), std::optional<std::string>(""));
  EXPECT_EQ(lines.read_line(30s), std::optional<std::string>("second"));
  // Nothing more until it is told: a look (0) and a short wait give none.
  EXPECT_EQ(lines.read_line(0ms), std::nullopt);
  EXPECT_EQ(lines.read_line(50ms), std::nullopt);
  EXPECT_TRUE(lines.say("this"));
  EXPECT_EQ(lines.line(30s), "got this");
  EXPECT_EQ(lines.read_line(30s), std::nullopt);
  EXPECT_EQ(lines.exit_code(), 0);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"its own code", {"sh", "-c", "exit 3"}, 3},
      {"a signal", {"sh", "-c", "kill -TERM $$"}, -2},
      {"no such program", {"/nonexistent/program"}, -1},
  };
  for (const auto& c : cases) {
    ChildProcess child(c.args);
    EXPECT_EQ(child.exit_code(30s), c.code) << c.what;
  }

  // One that does not end by itself is ended at the bound, and at stop()
  // after its grace with the options' signal.
  ChildProcess sleeper({"sleep", "600"}, {.end_signal = SIGTERM, .grace = 0ms});
  EXPECT_EQ(sleeper.wait(0ms), std::nullopt);
  const int status = sleeper.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(sleeper.stop(), status);
}

// A server that must not outlive the test, even one that crashes: the child
// of a process that dies without ending it is sent SIGTERM.
TEST(ChildProcess, AChildThatEndsWithTheTestIsEndedWhenItsParentDies) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The stand-in for a test that dies: it starts the child and leaves.
    ::close(report[0]);
    ChildProcess server({"sleep", "600"}, {.ends_with_test = true});
    const pid_t pid = server.pid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t server = -1;
  ASSERT_EQ(::read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(report[0]);
  ::waitpid(parent, nullptr, 0);
  ASSERT_GT(server, 0);
  // Gone, or a zombie until whoever adopted it reaps it.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended()) << "the child outlived its parent";
  if (!ended()) ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace qarn::testing
