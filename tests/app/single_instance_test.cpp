#include "app/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPeerVar = "QARN_SINGLE_INSTANCE_PEER_DIR";

// A copy of this test program started with kPeerVar set is a second launch:
// it hands its own command line over and ends before any test runs, with 0
// when handed over, 3 when it became the first instance, 4 on an error.
int run_peer_if_asked() {
  const char* dir = std::getenv(kPeerVar);
  if (!dir) return 0;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::vector<std::string> args;
  std::string all = s.str();
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  auto r = acquire_single_instance_at({dir, dir}, args, "/peer/cwd");
  std::_Exit(!r ? 4 : r->handed_over() ? 0 : 3);
}
[[maybe_unused]] const int peer_run = run_peer_if_asked();

using qarn::testing::ChildOptions;
using qarn::testing::ChildProcess;
using qarn::testing::ScratchDir;

// A first instance on the fake desktop with a hidden `main`.
struct FirstInstance : ::testing::Test {
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeWindowHost& host = desktop.windows;
  std::unique_ptr<App> app;
  ScratchDir scratch{"si-first"};
  const fs::path dir = scratch.path();

  void SetUp() override {
    host.add_window("main", false);
    app = std::make_unique<App>(desktop.platform(), AppPaths{});
  }
  void TearDown() override { app.reset(); }
  void become_first(std::chrono::milliseconds read_timeout = std::chrono::milliseconds(2000)) {
    auto first = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/");
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_EQ(first->role(), SingleInstance::Role::First);
    ASSERT_TRUE(start_listening(std::move(*first), *app, ListenOptions{read_timeout}));
  }
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, instance_socket_path({dir, dir}).value().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  std::vector<std::string> deep_links() {
    std::vector<std::string> out;
    for (const auto& e : host.events())
      if (e.name == "deep-link-received") out.push_back(e.payload_json);
    return out;
  }
};

int spawn_peer(const fs::path& dir, std::vector<std::string> extra) {
  std::error_code ec;
  std::vector<std::string> args = {fs::read_symlink("/proc/self/exe", ec).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcess peer(std::move(args), {.environment = {{kPeerVar, dir.string()}}});
  if (!peer.started()) return -1;
  const int status = peer.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST_F(FirstInstance, SecondProcessHandsItsArgumentsOverAndEndsWithZero) {
  become_first();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The peer ends only after the callback has run, so the events are here.
  ASSERT_EQ(spawn_peer(dir, {"qarn://auth/callback?code=a%20b&state=x", "--minimized"}), 0);
  EXPECT_EQ(deep_links(), (std::vector<std::string>{Json(self).dump(), "\"qarn://auth/callback?code=a%20b&state=x\"",
                                                    "\"--minimized\""}));
  auto main = host.fake_window("main");
  EXPECT_TRUE(main->is_visible().value());
  auto calls = main->calls();
  auto show = std::find(calls.begin(), calls.end(), "show");
  ASSERT_NE(show, calls.end());
  EXPECT_NE(std::find(show, calls.end(), "set_focus"), calls.end());
}

TEST_F(FirstInstance, EachHandOverIsHandledInTurnWithoutMain) {
  host.remove_window("main");
  become_first();
  for (int i = 0; i < 3; ++i) {
    auto second = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn", "n" + std::to_string(i)}, "/");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(second->handed_over());
  }
  EXPECT_EQ(deep_links(), (std::vector<std::string>{"\"/usr/bin/qarn\"", "\"n0\"", "\"/usr/bin/qarn\"", "\"n1\"",
                                                    "\"/usr/bin/qarn\"", "\"n2\""}));
}

TEST_F(FirstInstance, MalformedOrOversizedMessagesAreDroppedAndTheNextIsServed) {
  become_first();
  const std::string oversized = [] {
    auto m = encode_hand_over({{"/usr/bin/qarn"}, "/"}).value();
    m.append(kHandOverMaxBytes, 'x');
    return m;
  }();
  for (const std::string& bytes : {std::string("not a hand-over"), std::string("QRN1\xff\xff\xff\xff"), oversized}) {
    int fd = connect_raw();
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c = 0;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "no answer to a refused message";
    ::close(fd);
  }
  EXPECT_TRUE(deep_links().empty());
  auto second = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn", "after"}, "/");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->handed_over());
  EXPECT_EQ(deep_links().back(), "\"after\"");
}

TEST_F(FirstInstance, SilentOrHalfSentPeersHoldUpNoOtherHandOver) {
  // Far beyond the launches' own 30 s patience: read one peer at a time and
  // every launch below would give up as Busy.
  become_first(std::chrono::hours(1));
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(connect_raw());
  const auto part = encode_hand_over({{"/usr/bin/qarn", "never"}, "/"}).value();
  (void)::send(stalled[1], part.data(), part.size() / 2, MSG_NOSIGNAL);
  for (int i = 0; i < 2; ++i) {
    auto second = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn", "through" + std::to_string(i)}, "/");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(second->handed_over());
  }
  EXPECT_EQ(deep_links(),
            (std::vector<std::string>{"\"/usr/bin/qarn\"", "\"through0\"", "\"/usr/bin/qarn\"", "\"through1\""}));
  for (int fd : stalled) ::close(fd);
}

TEST_F(FirstInstance, APeerPastItsTimeOutIsDroppedUnanswered) {
  become_first(std::chrono::milliseconds(100));
  int fd = connect_raw();
  const auto part = encode_hand_over({{"/usr/bin/qarn", "late"}, "/"}).value();
  (void)::send(fd, part.data(), 3, MSG_NOSIGNAL);
  char c = 0;
  // The listener closes it once its time is up: end of file, no answer.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(deep_links().empty());
}

TEST_F(FirstInstance, ALaunchBeyondTheBoundsHandsOverWhatFitsAndNeverRunsBeside) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t handed, left;
  } cases[] = {
      {"5,000 arguments", std::vector<std::string>(5000, "a"), kHandOverMaxArgs, 5000 - kHandOverMaxArgs},
      {"more than 1 MiB", std::vector<std::string>(3, std::string(400 << 10, 'b')), 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a running instance such a launch is the first, as any is.
    auto alone = acquire_single_instance_at({dir, dir}, c.args, "/");
    ASSERT_TRUE(alone) << alone.error().text;
    EXPECT_EQ(alone->role(), SingleInstance::Role::First);
  }
  become_first();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = deep_links().size();
    auto second = acquire_single_instance_at({dir, dir}, c.args, "/");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(second->handed_over());
    EXPECT_EQ(second->left_behind(), c.left);
    EXPECT_EQ(deep_links().size() - before, c.handed);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(end_second_launch(*second, c.args.size()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("qarn: another instance is running; {} of the {} arguments were not handed over to it (it "
                          "takes at most 4096 arguments of at most 1048576 bytes in all); not starting a second one\n",
                          c.left, c.args.size()));
  }
}

TEST_F(FirstInstance, StaleSocketOfACrashedInstanceDoesNotBlockANewFirst) {
  // What a crash leaves: the lock file (no holder) and a bound socket file.
  std::ofstream(dir / "instance.lock") << "";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, instance_socket_path({dir, dir}).value().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  become_first();
  auto second = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->handed_over());
}

// The test's own event loop: the desktop's posted work waits in it until the
// test runs it.
class PostedWork {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // Waits a bounded time for posted work and runs it on this thread.
  bool run_one() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); })) return false;
    auto fn = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    fn();
    return true;
  }
  bool pending() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
};

// A first instance whose hand-overs wait on the test's own event loop.
struct LoopFirstInstance : ::testing::Test {
  ScratchDir scratch{"si-loop"};
  const fs::path dir = scratch.path();
  PostedWork loop;
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeWindowHost& host = desktop.windows;
  std::unique_ptr<App> app;

  void SetUp() override {
    host.on_post([this](std::function<void()> fn) { loop.post(std::move(fn)); });
    host.add_window("main", false);
    app = std::make_unique<App>(desktop.platform(), AppPaths{});
    auto first = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/");
    ASSERT_TRUE(first);
    ASSERT_TRUE(start_listening(std::move(*first), *app));
  }
  void TearDown() override { app.reset(); }
};

TEST_F(LoopFirstInstance, HandOverRunsOnTheEventLoopAndTheSecondWaitsForIt) {
  auto second = std::async(std::launch::async, [&] {
    return acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn", "x"}, "/w");
  });
  ASSERT_TRUE(loop.run_one()) << "the hand-over reaches the event loop";
  EXPECT_EQ(host.events().size(), 2u) << "handled on this thread";
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->handed_over());

  // Going away with a hand-over still queued answers nothing and does not
  // hang; the launch that was cut short then takes the lock that was let
  // go, rather than running beside anyone without it.
  auto third = std::async(std::launch::async, [&] {
    return acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/");
  });
  for (int i = 0; i < 500 && !loop.pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(loop.pending());
  app.reset();
  auto r3 = third.get();
  ASSERT_TRUE(r3) << r3.error().text;
  EXPECT_EQ(r3->role(), SingleInstance::Role::First);
  loop.run_one();  // the stale callback does nothing now
  EXPECT_EQ(host.events().size(), 2u);
}

TEST_F(LoopFirstInstance, ALaunchThatGaveUpIsNotActedOnWhenTheEventLoopRecovers) {
  // The event loop is busy: the hand-over waits there while the launch
  // gives up.
  auto busy = acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn", "late"}, "/",
                                         AcquireOptions{std::chrono::milliseconds(300)});
  ASSERT_TRUE(busy) << busy.error().text;
  EXPECT_EQ(busy->role(), SingleInstance::Role::Busy);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_second_launch(*busy, 2), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qarn: another instance is running but does not answer; not starting a second one\n");
  ASSERT_TRUE(loop.run_one()) << "the queued hand-over runs once the loop is back";
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(host.fake_window("main")->is_visible().value());

  // The next launch, while the loop runs, is handled as always.
  auto next = std::async(std::launch::async, [&] {
    return acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/");
  });
  ASSERT_TRUE(loop.run_one());
  auto r = next.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->handed_over());
  EXPECT_EQ(host.events().size(), 1u);
  // main's show, which the hand-over asked for once its page has drawn,
  // runs on the loop too.
  auto main = host.fake_window("main");
  for (int i = 0; i < 10 && !main->is_visible().value() && loop.run_one(); ++i) {}
  EXPECT_TRUE(main->is_visible().value());
}

TEST(SingleInstance, LockHeldButNobodyListeningEndsTheLaunchNotAHang) {
  ScratchDir scratch("si-held");
  const fs::path dir = scratch.path();
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Busy: the launch ends instead of running beside the holder.
  auto r =
      acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/", AcquireOptions{std::chrono::milliseconds(300)});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->role(), SingleInstance::Role::Busy);
  // The holder lets go while a launch is still trying: that launch is first.
  auto late = std::async(std::launch::async, [&] {
    return acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(lock);
  auto r2 = late.get();
  ASSERT_TRUE(r2) << r2.error().text;
  EXPECT_EQ(r2->role(), SingleInstance::Role::First);
}

// The pause between a launch's tries is the scheduler's: on a hand-driven
// clock the launch gives up after its 30 s without waiting them.
TEST(SingleInstance, ALaunchPausesBetweenTriesOnTheSchedulersClock) {
  ScratchDir scratch("si-clock");
  const fs::path dir = scratch.path();
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  platform::fake::FakeScheduler clock;
  const auto started = std::chrono::steady_clock::now();
  auto r =
      acquire_single_instance_at({dir, dir}, {"/usr/bin/qarn"}, "/", AcquireOptions{std::chrono::seconds(30), &clock});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->role(), SingleInstance::Role::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.size(), 30'000u / 25);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == std::chrono::milliseconds(25); }));
  ::close(lock);
}

// The restart driven for real, many times: processes of the instance child
// (the program's acquire, listener and restart_app body), with launches that
// race each restart. Each restarted process must own the lock from its
// start, every launch must reach exactly one instance, and none may run
// beside another.
TEST(SingleInstance, ARestartedProcessAlwaysOwnsTheLockAndNoLaunchRunsBesideIt) {
  ScratchDir scratch("si-restart");
  const fs::path dir = scratch.path();
  const fs::path report = fs::temp_directory_path() / ("qarn-si-restart-report-" + std::to_string(::getpid()));
  const fs::path errors = report.string() + ".err";
  fs::remove(report);
  fs::remove(errors);
  auto launch = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {QARN_INSTANCE_CHILD, dir.string(), report.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Restarted processes outlive their parents: none keeps this test's
    // output open.
    using Stream = ChildOptions::Stream;
    return ChildProcess(
        std::move(args),
        {.output = Stream::Discard, .errors = Stream::File, .errors_file = errors, .append_files = true});
  };
  auto exit_code = [](ChildProcess&& child) { return child.exit_code(); };
  auto lines = [&] {
    std::ifstream in(report);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto count_starting = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  // Each launch below ends only once an instance has handled it, so the
  // waits are for the restarted process's first line alone.
  auto wait_for_firsts = [&](int n) {
    for (int i = 0; i < 3000 && count_starting("first ") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count_starting("first ") >= n;
  };

  // Whatever fails, the instance running then is told to end (a "quit"
  // launch that finds none ends at once).
  struct QuitAtEnd {
    std::function<void()> quit;
    ~QuitAtEnd() { quit(); }
  } quit_at_end{[&] { exit_code(launch({"quit"})); }};

  ChildProcess original = launch({});
  ASSERT_TRUE(original.started());
  ASSERT_TRUE(wait_for_firsts(1));
  constexpr int kRestarts = 12;
  for (int i = 0; i < kRestarts; ++i) {
    SCOPED_TRACE(i);
    ChildProcess restart = launch({"restart"});
    ChildProcess ping = launch({"ping-" + std::to_string(i)});
    ASSERT_EQ(exit_code(std::move(restart)), 0);
    ASSERT_EQ(exit_code(std::move(ping)), 0) << "the launch during the restart was handed over";
    ASSERT_TRUE(wait_for_firsts(i + 2));
  }
  ASSERT_EQ(exit_code(launch({"quit"})), 0);
  EXPECT_EQ(exit_code(std::move(original)), 0);
  // The last instance lets go of the lock when it ends.
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  bool free = false;
  for (int i = 0; i < 3000 && !free; ++i) {
    free = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(lock);
  EXPECT_TRUE(free);

  const auto all = lines();
  int fresh = 0, adopted = 0;
  std::map<std::string, int> links;
  for (const auto& l : all) {
    if (l.rfind("first ", 0) == 0) (l.ends_with(" adopted") ? adopted : fresh) += 1;
    else if (l.rfind("link ", 0) == 0) links[l.substr(5)] += 1;
    else ADD_FAILURE() << l;
  }
  EXPECT_EQ(fresh, 1) << "only the original launch started without a predecessor";
  EXPECT_EQ(adopted, kRestarts);
  EXPECT_EQ(links["restart"], kRestarts);
  EXPECT_EQ(links["quit"], 1);
  for (int i = 0; i < kRestarts; ++i) EXPECT_EQ(links["ping-" + std::to_string(i)], 1) << i;
  std::ifstream err(errors);
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err_text, "");
  fs::remove(report);
  fs::remove(errors);
}

// Sets environment variables for one scope (none: unset) and puts back
// what was there.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The instance child as the program launches: it chooses its folder from
// the environment ("-").
ChildProcess launch_env_child(const fs::path& report, std::vector<std::string> extra) {
  std::vector<std::string> args = {QARN_INSTANCE_CHILD, "-", report.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return ChildProcess(std::move(args));
}

std::vector<std::string> report_lines(const fs::path& report) {
  std::ifstream in(report);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits (30 s at most) for the first instance to report that it runs.
void wait_for_report(const fs::path& report) {
  for (int i = 0; i < 3000 && report_lines(report).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A folder that another local user made first, or that is open to others
// or a link, is never used: every launch takes the next private place, so
// the sign-in return link still reaches the running instance and no launch
// starts beside it.
TEST(SingleInstance, AForeignOrOpenFolderIsPassedOverAndTheReturnLinkStillArrives) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* what;
    bool runtime;       // XDG_RUNTIME_DIR set (its folder is the one spoiled)
    char spoil;         // 'o' open to others, 'u' another user's (root only), 'l' a link, 'f' a file
    const char* lands;  // where the hand-over then lives, below the scratch folder
  } cases[] = {
      {"temporary folder open to others", false, 'o', "cache/com.brenwick.qarn/instance"},
      {"temporary folder of another user", false, 'u', "cache/com.brenwick.qarn/instance"},
      {"temporary folder is a link", false, 'l', "cache/com.brenwick.qarn/instance"},
      {"temporary folder is a file", false, 'f', "cache/com.brenwick.qarn/instance"},
      {"runtime folder open to others", true, 'o', "tmp/qarn-{uid}/com.brenwick.qarn"},
      {"runtime folder is a link", true, 'l', "tmp/qarn-{uid}/com.brenwick.qarn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.spoil == 'u' && ::getuid() != 0) continue;  // only root can give a folder away
    ScratchDir scratch("si-spoiled");
    const fs::path top = scratch.path();
    for (const char* d : {"tmp", "cache", "run", "elsewhere"}) fs::create_directory(top / d);
    fs::permissions(top / "run", fs::perms::owner_all, fs::perm_options::replace);
    EnvScope env{{"TMPDIR", (top / "tmp").string()},
                 {"XDG_RUNTIME_DIR", c.runtime ? std::optional((top / "run").string()) : std::nullopt},
                 {"XDG_CACHE_HOME", (top / "cache").string()},
                 {"HOME", (top / "home").string()}};
    const fs::path spoiled = c.runtime ? top / "run" / "com.brenwick.qarn" : top / "tmp" / ("qarn-" + uid);
    switch (c.spoil) {
      case 'o':
        fs::create_directory(spoiled);
        fs::permissions(spoiled, fs::perms::all, fs::perm_options::replace);
        break;
      case 'u':
        fs::create_directory(spoiled);
        fs::permissions(spoiled, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown(spoiled.c_str(), 4242, 4242), 0);
        break;
      case 'l':
        fs::permissions(top / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory_symlink(top / "elsewhere", spoiled);
        break;
      case 'f':
        std::ofstream(spoiled) << "";
        break;
    }
    auto chosen = single_instance_dir();
    ASSERT_TRUE(chosen) << chosen.error().text;
    EXPECT_EQ(*chosen, top / fmt::format(fmt::runtime(c.lands), fmt::arg("uid", uid)));
    struct stat st {};
    ASSERT_EQ(::lstat(chosen->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path report = top / "report.txt";
    ChildProcess first = launch_env_child(report, {});
    ASSERT_TRUE(first.started());
    wait_for_report(report);
    const std::string link = "qarn://auth-callback?code=c0de&state=s";
    EXPECT_EQ(launch_env_child(report, {link}).exit_code(), 0);
    EXPECT_EQ(launch_env_child(report, {"quit"}).exit_code(), 0);
    EXPECT_EQ(first.exit_code(), 0);
    const auto lines = report_lines(report);
    ASSERT_EQ(lines.size(), 3u) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(lines[0], fmt::format("first {} fresh", first.pid()));
    EXPECT_EQ(lines[1], "link " + link);
    EXPECT_EQ(lines[2], "link quit");
    // Nothing of ours went into the spoiled place.
    std::error_code ec;
    if (c.spoil == 'l') {
      EXPECT_TRUE(fs::is_empty(top / "elsewhere", ec));
    } else if (c.spoil != 'f') {
      EXPECT_TRUE(fs::is_empty(spoiled, ec));
    }
  }
}

// Two starts on one data folder whose environments give their sockets
// different places: the second still hands over to the first and never runs
// beside it. Two data folders are two settings files, and each runs.
TEST(SingleInstance, OneDataFolderHasOneInstanceWhereverEachStartPutsItsSocket) {
  const std::string uid = std::to_string(::getuid());
  struct Start {
    bool runtime;      // XDG_RUNTIME_DIR set
    bool tmp_spoiled;  // the temporary folder's name taken, open to others, at this start
    const char* data;  // XDG_DATA_HOME below the scratch folder
  };
  struct Case {
    const char* what;
    Start first, second;
    bool handed;  // the second start hands over (else both run)
  } cases[] = {
      {"only the first start has XDG_RUNTIME_DIR", {true, false, "data"}, {false, false, "data"}, true},
      {"only the second start has XDG_RUNTIME_DIR", {false, false, "data"}, {true, false, "data"}, true},
      {"the temporary folder was another's at the first start", {false, true, "data"}, {false, false, "data"}, true},
      {"two data folders", {true, false, "data"}, {true, false, "data2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch("si-onedata");
    const fs::path top = scratch.path();
    for (const char* d : {"tmp", "cache", "run", "data", "data2"}) fs::create_directory(top / d);
    fs::permissions(top / "run", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path spoiled = top / "tmp" / ("qarn-" + uid);
    bool spoiled_now = false;
    auto launch = [&](const Start& s, const fs::path& report, std::vector<std::string> extra) {
      // The other user's folder appears before a start and goes after it.
      if (s.tmp_spoiled != spoiled_now) {
        if (s.tmp_spoiled) {
          fs::create_directory(spoiled);
          fs::permissions(spoiled, fs::perms::all, fs::perm_options::replace);
        } else {
          fs::remove_all(spoiled);
        }
        spoiled_now = s.tmp_spoiled;
      }
      EnvScope env{{"TMPDIR", (top / "tmp").string()},
                   {"XDG_RUNTIME_DIR", s.runtime ? std::optional((top / "run").string()) : std::nullopt},
                   {"XDG_CACHE_HOME", (top / "cache").string()},
                   {"XDG_DATA_HOME", (top / s.data).string()},
                   {"HOME", (top / "home").string()}};
      return launch_env_child(report, std::move(extra));
    };
    // One report for all: each instance leaves out its own report path.
    const fs::path report = top / "report.txt";
    ChildProcess first = launch(c.first, report, {});
    ASSERT_TRUE(first.started());
    wait_for_report(report);
    const std::string link = "qarn://auth-callback?code=c0de&state=s";
    ChildProcess second = launch(c.second, report, {link});
    if (c.handed) {
      EXPECT_EQ(second.exit_code(std::chrono::seconds(20)), 0) << "the second start handed over";
      EXPECT_EQ(launch(c.second, report, {"quit"}).exit_code(), 0);
      EXPECT_EQ(first.exit_code(std::chrono::seconds(20)), 0);
      EXPECT_EQ(report_lines(report),
                (std::vector<std::string>{fmt::format("first {} fresh", first.pid()), "link " + link, "link quit"}));
    } else {
      for (int i = 0; i < 3000 && report_lines(report).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(launch(c.second, report, {"quit"}).exit_code(), 0);
      EXPECT_EQ(launch(c.first, report, {"quit"}).exit_code(), 0);
      EXPECT_EQ(second.exit_code(std::chrono::seconds(20)), 0);
      EXPECT_EQ(first.exit_code(std::chrono::seconds(20)), 0);
      auto lines = report_lines(report);
      std::sort(lines.begin(), lines.end());
      std::vector<std::string> want{fmt::format("first {} fresh", first.pid()),
                                    fmt::format("first {} fresh", second.pid()), "link quit", "link quit"};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(lines, want);
    }
  }
}

// A file system of its own at dir, for a full disk or a read-only folder:
// empty when mounted, else why it cannot be (only root may mount).
std::string mount_tmpfs(const fs::path& dir) {
  if (::geteuid() != 0) return "mounting a file system needs root";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0)
    return std::string("mount: ") + std::strerror(errno);
  return {};
}

// Writes a file into dir until the disk has no block left.
void fill_disk(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {}
  ::close(fd);
}

// A disk that filled up or a data folder that cannot be written (a locked
// down or read-only home) still starts, and still takes hand-overs: the
// lock is taken on the file that is there, without writing.
TEST(SingleInstance, AFullDiskOrAReadOnlyDataFolderStillStartsOnce) {
  struct Case {
    const char* what;
    bool full;         // no block left on the data folder's disk
    bool read_only;    // the data folder's file system is mounted read-only
    const char* lock;  // instance.lock before the start (nullptr: none)
  } cases[] = {
      {"a full disk", true, false, nullptr},
      {"a full disk with an earlier start's lock", true, false, "/run/user/1000/com.brenwick.qarn/qarn-0.sock\n"},
      {"a read-only data folder with an earlier start's lock", false, true, "\n"},
      {"a read-only data folder without a lock", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch("si-nospace");
    const fs::path top = scratch.path();
    for (const char* d : {"tmp", "cache", "run", "data"}) fs::create_directory(top / d);
    fs::permissions(top / "run", fs::perms::owner_all, fs::perm_options::replace);
    if (auto why = mount_tmpfs(top / "data"); !why.empty()) {
      GTEST_SKIP() << why;
    }
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{top / "data"};
    const fs::path data = top / "data" / "com.brenwick.qarn";
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    if (c.lock) {
      std::ofstream(data / "instance.lock") << c.lock;
      fs::permissions(data / "instance.lock", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    if (c.full) fill_disk(data);
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, (top / "data").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    }
    EnvScope env{{"TMPDIR", (top / "tmp").string()},
                 {"XDG_RUNTIME_DIR", (top / "run").string()},
                 {"XDG_CACHE_HOME", (top / "cache").string()},
                 {"XDG_DATA_HOME", (top / "data").string()},
                 {"HOME", (top / "home").string()}};
    const fs::path report = top / "report.txt";
    ChildProcess first = launch_env_child(report, {});
    ASSERT_TRUE(first.started());
    wait_for_report(report);
    const std::string link = "qarn://auth-callback?code=c0de&state=s";
    EXPECT_EQ(launch_env_child(report, {link}).exit_code(std::chrono::seconds(40)), 0);
    EXPECT_EQ(launch_env_child(report, {"quit"}).exit_code(std::chrono::seconds(40)), 0);
    EXPECT_EQ(first.exit_code(std::chrono::seconds(20)), 0);
    EXPECT_EQ(report_lines(report),
              (std::vector<std::string>{fmt::format("first {} fresh", first.pid()), "link " + link, "link quit"}));
  }
}

TEST(SingleInstance, WithNoPrivatePlaceALaunchSaysWhyAndDoesNotStart) {
  ScratchDir scratch("si-noplace");
  const fs::path top = scratch.path();
  fs::create_directory(top / "tmp");
  const fs::path taken = top / "tmp" / ("qarn-" + std::to_string(::getuid()));
  fs::create_directory(taken);
  fs::permissions(taken, fs::perms::all, fs::perm_options::replace);
  EnvScope env{{"TMPDIR", (top / "tmp").string()},
               {"XDG_RUNTIME_DIR", std::nullopt},
               {"XDG_CACHE_HOME", std::nullopt},
               {"HOME", std::nullopt}};
  auto r = acquire_single_instance({"/usr/bin/qarn", "qarn://auth-callback?code=c0de"});
  ASSERT_FALSE(r);
  const std::string why = "single instance: no private folder to hand over in: private folder: " + taken.string() +
                          " is open to other users; no cache folder (neither XDG_CACHE_HOME nor HOME is an absolute "
                          "path)";
  EXPECT_EQ(r.error().text, why);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_unchecked_launch(r.error().text), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qarn: cannot tell whether another instance is running (" + why + "); not starting\n");
  // A folder that is not ours is refused also when named directly.
  EXPECT_FALSE(acquire_single_instance_at({taken, taken}, {"/usr/bin/qarn"}, "/"));
  EXPECT_TRUE(fs::is_empty(taken));
}

TEST(SingleInstance, WireFormatRoundTripsAndRefusesDamage) {
  HandOver h{{"/usr/bin/qarn", "", std::string("bad \xff utf-8"), "qarn://x?code=1"}, "/home/u"};
  auto bytes = encode_hand_over(h);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_hand_over(*bytes).value(), h);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"wrong magic", "QRN2" + bytes->substr(4)},
      {"truncated", bytes->substr(0, bytes->size() - 1)},
      {"trailing", *bytes + "x"},
      {"no working folder", std::string("QRN1\0\0\0\0", 8)},
      {"count above the bound", std::string("QRN1\xff\xff\0\0", 8)},
      {"length past the end", std::string("QRN1\1\0\0\0\xff\0\0\0", 12)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_hand_over(c.bytes)) << c.what;
  EXPECT_FALSE(encode_hand_over({std::vector<std::string>(kHandOverMaxArgs + 1, "a"), "/"}));
  EXPECT_FALSE(encode_hand_over({{std::string(kHandOverMaxBytes, 'a')}, "/"}));
}

TEST(SingleInstance, CallbackPrintsOnlyTheCountAndSendsEveryArgument) {
  platform::fake::FakeDesktop desktop;
  auto& host = desktop.windows;
  auto main = host.add_window("main", false);
  App app(desktop.platform(), AppPaths{});
  ::testing::internal::CaptureStdout();
  handle_second_instance(app, {"/usr/bin/qarn", "qarn://auth?code=secret"}, "/tmp");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "DEBUG: Single Instance triggered with args: 2\n");
  auto calls = main->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"show", "set_focus"}));
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload_json, "\"qarn://auth?code=secret\"");
}

TEST(SingleInstance, OnlyOurOwnReturnLinkReachesThePageAsOne) {
  platform::fake::FakeDesktop desktop;
  auto& host = desktop.windows;
  (void)host.add_window("main", false);
  App app(desktop.platform(), AppPaths{});
  ::testing::internal::CaptureStdout();
  handle_second_instance(
      app,
      {"/usr/bin/qarn", "https://evil.example/?x=auth-callback&code=X", "qarn://auth-callback?code=ok",
       "qarn://auth-callback/#code=ok2", "qarn://auth-callback", "qarn://auth-callback.evil.example?code=X",
       "qarn://auth-callback@evil.example?code=X", "qarn://auth-callback:1/?code=X", "QARN://auth-callback?code=X",
       "qarn://x/auth-callback?code=X", "--minimized"},
      "/tmp");
  (void)::testing::internal::GetCapturedStdout();
  std::vector<std::string> sent;
  for (const auto& e : host.events()) sent.push_back(e.payload_json);
  EXPECT_EQ(sent, (std::vector<std::string>{"\"/usr/bin/qarn\"", "\"qarn://auth-callback?code=ok\"",
                                            "\"qarn://auth-callback/#code=ok2\"", "\"qarn://auth-callback\"",
                                            "\"--minimized\""}));
}

}  // namespace
}  // namespace qarn
