// Quit while a request is in flight, a hundred times: the program's own
// start and end (qarn-quit-child) against loopback servers that hold the
// reply (plain HTTP) or the TLS handshake (HTTPS to a server that speaks
// only HTTP), under the sanitizers of the test build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;

// One child's run: its standard input and output as pipes, its standard
// error in a file, its folders below home.
std::unique_ptr<testing::ChildProcess> start_child(const fs::path& home, const std::string& url,
                                                   std::vector<std::string> extra = {}) {
  using Stream = testing::ChildOptions::Stream;
  testing::ChildOptions options{.input = Stream::Pipe,
                                .output = Stream::Pipe,
                                .errors = Stream::File,
                                .errors_file = home / "stderr.txt",
                                .inherit_environment = false};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const auto eq = v.find('=');
    if (eq != std::string::npos && v.rfind("XDG_", 0) != 0 && v.rfind("HOME=", 0) != 0)
      options.environment.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  for (const char* d : {"data", "config", "cache", "runtime"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  options.environment.insert(options.environment.end(), {{"HOME", home.string()},
                                                         {"XDG_DATA_HOME", (home / "data").string()},
                                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                                         {"XDG_CACHE_HOME", (home / "cache").string()},
                                                         {"XDG_RUNTIME_DIR", (home / "runtime").string()}});
  std::vector<std::string> args = {QARN_QUIT_CHILD, url};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<testing::ChildProcess>(std::move(args), std::move(options));
}

std::string next_line(testing::ChildProcess& child) {
  return child.read_line(std::chrono::minutes(2)).value_or("<end>");
}

// Waits (with a generous deadline) until the server has seen n connections.
bool seen(const fakes::LoopbackServer& server, std::size_t n) {
  for (int i = 0; i < 3000 && server.connections_accepted() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server.connections_accepted() >= n;
}

TEST(Quit, EndsCleanlyWhileARequestIsInFlight) {
  constexpr int kSlots = 4, kRunsPerSlot = 25;
  qarn::testing::ScratchDir scratch("quit");
  std::vector<std::string> failures(kSlots);
  std::vector<std::thread> slots;
  for (int slot = 0; slot < kSlots; ++slot)
    slots.emplace_back([&, slot] {
      // Every reply held until the server stops; an HTTPS client's
      // handshake never gets past the request head it waits for.
      fakes::LoopbackServer server;
      server.set_handler(
          [](const fakes::RecordedRequest&) { return fakes::ScriptedReply::faulty(fakes::Fault::stall_before_reply); });
      const fs::path home = scratch.path() / ("slot-" + std::to_string(slot));
      for (int run = 0; run < kRunsPerSlot && failures[slot].empty(); ++run) {
        const bool tls = run % 2 == 1;
        const std::string url =
            (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.port()) + "/";
        const std::size_t before = server.connections_accepted();
        const auto c = start_child(home, url);
        const std::string first = next_line(*c), second = next_line(*c);
        const bool in_flight = second == "sent" && seen(server, before + 1);
        // The tray's Quit, then the process's own end.
        c->say("");
        c->close_input();
        c->close_output();
        const int status = c->wait();
        const std::string err = testing::read_file(home / "stderr.txt");
        const std::string what = "run " + std::to_string(slot * kRunsPerSlot + run) + (tls ? " (https)" : " (http)");
        if (first != "curl first") failures[slot] = what + ": libcurl was not set up before the threads: " + first;
        else if (!in_flight) failures[slot] = what + ": no request was in flight";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          failures[slot] = what + ": ended with status " + std::to_string(status) + "\n" + err;
        else if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
          failures[slot] = what + ": " + err;
      }
      server.stop();
    });
  for (auto& t : slots) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// A logout (SIGTERM), an interrupt and a hang-up end the program as the
// tray's Quit does: status 0, and the exit save has run.
TEST(Quit, TheSessionsEndSignalsQuitAsTheTrayDoes) {
  qarn::testing::ScratchDir scratch("quit-signal");
  fakes::LoopbackServer server;
  server.set_handler(
      [](const fakes::RecordedRequest&) { return fakes::ScriptedReply::faulty(fakes::Fault::stall_before_reply); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  struct Case {
    const char* what;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = scratch.path() / c.what;
    const std::size_t before = server.connections_accepted();
    const auto child = start_child(home, url, {"--until-asked"});
    ASSERT_TRUE(child->started());
    EXPECT_EQ(next_line(*child), "curl first");
    EXPECT_EQ(next_line(*child), "sent");
    EXPECT_TRUE(seen(server, before + 1));
    // The exit save writes the session fields again, whatever is pending.
    const fs::path settings = home / "data" / "com.brenwick.qarn" / "mirel_focus.json";
    fs::remove(settings);
    ::kill(child->pid(), c.signal);
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << testing::read_file(home / "stderr.txt");
    EXPECT_NE(testing::read_file(settings).find("\"supabase_url\": \"" + url + "\""), std::string::npos);
  }
  server.stop();
}

}  // namespace
}  // namespace qarn
