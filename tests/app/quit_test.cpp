// Quit while a request is in flight, a hundred times: the program's own
// start and end (qarn-quit-child) against loopback servers that hold the
// reply (plain HTTP) or the TLS handshake (HTTPS to a server that speaks
// only HTTP), under the sanitizers of the test build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;

// One child's run: its standard input and output as pipes, its standard
// error in a file.
struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;
};

Child start_child(const fs::path& home, const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("XDG_", 0) != 0 && v.rfind("HOME=", 0) != 0) env_s.push_back(v);
  }
  for (const char* d : {"data", "config", "cache", "runtime"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  env_s.push_back("HOME=" + home.string());
  env_s.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_s.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env_s.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_s.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {QARN_QUIT_CHILD, url};
  argv_s.insert(argv_s.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&io, from_child[1], 1);
  posix_spawn_file_actions_addopen(&io, 2, (home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child c;
  if (::posix_spawn(&c.pid, QARN_QUIT_CHILD, &io, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&io);
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.in = to_child[1];
  c.out = ::fdopen(from_child[0], "r");
  return c;
}

std::string next_line(FILE* out) {
  char buf[256];
  if (!out || !std::fgets(buf, sizeof buf, out)) return "<end>";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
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
        Child c = start_child(home, url);
        const std::string first = next_line(c.out), second = next_line(c.out);
        const bool in_flight = second == "sent" && seen(server, before + 1);
        // The tray's Quit, then the process's own end.
        (void)!::write(c.in, "\n", 1);
        ::close(c.in);
        if (c.out) std::fclose(c.out);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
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
    Child child = start_child(home, url, {"--until-asked"});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(next_line(child.out), "curl first");
    EXPECT_EQ(next_line(child.out), "sent");
    EXPECT_TRUE(seen(server, before + 1));
    // The exit save writes the session fields again, whatever is pending.
    const fs::path settings = home / "data" / "com.brenwick.qarn" / "mirel_focus.json";
    fs::remove(settings);
    ::kill(child.pid, c.signal);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.in);
    if (child.out) std::fclose(child.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << testing::read_file(home / "stderr.txt");
    EXPECT_NE(testing::read_file(settings).find("\"supabase_url\": \"" + url + "\""), std::string::npos);
  }
  server.stop();
}

}  // namespace
}  // namespace qarn
