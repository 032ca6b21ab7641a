// The keyring as a desktop has it: a real gnome-keyring daemon that is
// killed and started again on the same bus, a Secret Service that never
// answers, and a keyring that stalls while the event loop must go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/command_table.hpp"
#include "core/app.hpp"
#include "harness_runner.hpp"
#include "platform/credentials.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "support/child_process.hpp"
#include "support/run_program.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;
using namespace std::chrono_literals;

// Its input and output piped to the test, killed at once when the test ends.
ChildOptions piped() {
  using Stream = ChildOptions::Stream;
  return {.input = Stream::Pipe, .output = Stream::Pipe, .grace = 0ms};
}

bool have_program(const char* name) {
  return run_program({"sh", "-c", std::string("command -v ") + name + " >/dev/null"});
}

// A session bus of the test's own, so that its keyring can come and go
// without touching the one the other tests share.
struct PrivateBus {
  std::optional<ChildProcess> daemon;
  std::string address;

  // No service is started on demand: what the test does not start is not there.
  bool start(const fs::path& dir) {
    write_file(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (dir / "bus").string() +
                                     R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    daemon.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                            "--nopidfile", "--print-address=1"},
                   piped());
    if (!daemon->started()) return false;
    address = daemon->read_line(30s).value_or("");
    return !address.empty();
  }

  bool owned(const std::string& name) {
    std::string out;
    run_program({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                &out);
    return out.find("boolean true") != std::string::npos;
  }

  // Polls the bus until name is (or is no longer) owned.
  bool wait_owned(const std::string& name, bool want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (owned(name) != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

constexpr const char* kSecrets = "org.freedesktop.secrets";

// The unlocked login keyring of the test command, on the private bus, its
// files in home, so that a restarted daemon finds what the last one kept.
std::optional<ChildProcess> start_keyring(PrivateBus& bus, const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ChildOptions options = piped();
  options.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address},
                         {"HOME", home.string()},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_RUNTIME_DIR", (home / "run").string()}};
  std::optional<ChildProcess> keyring;
  keyring.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  std::move(options));
  if (!keyring->started()) return std::nullopt;
  keyring->say("");
  keyring->close_input();
  if (!bus.wait_owned(kSecrets, true)) return std::nullopt;
  return keyring;
}

// The command harness on the private bus, asked one line at a time.
struct Harness {
  std::optional<ChildProcess> child;
  bool start(const PrivateBus& bus, const fs::path& data, const std::string& stderr_file = {}) {
    ChildOptions options = piped();
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
    if (!stderr_file.empty()) options.errors = ChildOptions::Stream::File, options.errors_file = stderr_file;
    child.emplace(std::vector<std::string>{harness_path(), "--data-dir", data.string()}, std::move(options));
    return child->started();
  }
  Json ask(const Json& call) {
    child->say(call.dump());
    for (;;) {
      auto line = child->read_line(120s);
      if (!line) return Json("no answer");
      Json j = parse_json(*line).value_or(Json());
      if (!j.contains("event")) return j;
    }
  }
};

#define REQUIRE_PROGRAMS()                                                                                 \
  if (!have_program("dbus-daemon") || !have_program("gnome-keyring-daemon") || !have_program("dbus-send")) \
  GTEST_SKIP() << "dbus-daemon, dbus-send or gnome-keyring-daemon is missing (scripts/setup.sh installs them)"

TEST(Keyring, ARestartedKeyringIsUsedAtTheNextCall) {
  REQUIRE_PROGRAMS();
  ScratchDir scratch("keyring-restart");
  PrivateBus bus;
  ASSERT_TRUE(bus.start(scratch.path()));
  auto keyring = start_keyring(bus, scratch / "home");
  ASSERT_TRUE(keyring);
  Harness harness;
  ASSERT_TRUE(harness.start(bus, scratch / "com.brenwick.qarn"));
  const Json get = call_line("get_secure_token", {{"key", "byok_api_key_groq"}});
  auto save = [](const char* v) {
    return call_line("save_secure_token", {{"key", "byok_api_key_groq"}, {"value", v}});
  };

  EXPECT_EQ(harness.ask(save("gsk-first")), (Json{{"answer", nullptr}}));
  EXPECT_EQ(harness.ask(get), (Json{{"answer", "gsk-first"}}));
  // Killed and started again, as a desktop does after a crash or an update:
  // each kind of call finds the new daemon at once.
  auto restart = [&] {
    keyring->end_now(SIGKILL);
    ASSERT_TRUE(bus.wait_owned(kSecrets, false));
    keyring = start_keyring(bus, scratch / "home");
    ASSERT_TRUE(keyring);
  };
  restart();
  EXPECT_EQ(harness.ask(get), (Json{{"answer", "gsk-first"}}));
  restart();
  EXPECT_EQ(harness.ask(save("gsk-second")), (Json{{"answer", nullptr}}));
  EXPECT_EQ(harness.ask(get), (Json{{"answer", "gsk-second"}}));
  restart();
  EXPECT_EQ(harness.ask(call_line("delete_secure_token", {{"key", "byok_api_key_groq"}})), (Json{{"answer", nullptr}}));
  EXPECT_EQ(harness.ask(get), (Json{{"answer", ""}}));
  // And one that is gone and stays gone is said as such.
  keyring->end_now(SIGKILL);
  ASSERT_TRUE(bus.wait_owned(kSecrets, false));
  const Json gone = harness.ask(get);
  ASSERT_TRUE(gone.contains("error")) << gone.dump();
  EXPECT_TRUE(gone["error"].get<std::string>().starts_with("credential store: no Secret Service is reachable: "))
      << gone.dump();
}

TEST(Keyring, ASecretServiceThatNeverAnswersFailsWithinItsBound) {
  REQUIRE_PROGRAMS();
  ScratchDir scratch("keyring-silent");
  PrivateBus bus;
  ASSERT_TRUE(bus.start(scratch.path()));
  ChildProcess silent(
      {"/usr/bin/python3", std::string(QARN_SOURCE_DIR) + "/tests/store/silent_secret_service.py", bus.address},
      piped());
  ASSERT_TRUE(silent.started());
  ASSERT_EQ(silent.read_line(30s).value_or(""), "ready");
  Harness harness;
  const fs::path errors = scratch / "stderr.txt";
  ASSERT_TRUE(harness.start(bus, scratch / "com.brenwick.qarn", errors.string()));
  for (const Json& call : {call_line("get_secure_token", {{"key", "byok_api_key_groq"}}),
                           call_line("save_secure_token", {{"key", "byok_api_key_groq"}, {"value", "gsk-x"}})}) {
    const auto start = std::chrono::steady_clock::now();
    const Json reply = harness.ask(call);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the harness's bound is 10 s
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"], "credential store: the Secret Service did not answer within 10 s") << reply.dump();
  }
  harness.child->end_now(SIGTERM);
  EXPECT_EQ(read_file(errors).find("CRITICAL"), std::string::npos) << read_file(errors);
}

// A keyring that takes its time, as one whose activation hangs: each call
// waits until released (or for a bound, so a fault fails instead of hanging).
class StalledKeyring : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> credential_get(std::string_view, std::string_view) override {
    stall("get");
    return std::optional<std::string>("kept");
  }
  Status credential_set(std::string_view, std::string_view, std::string_view) override {
    stall("set");
    return {};
  }
  Status credential_delete(std::string_view, std::string_view) override {
    stall("delete");
    return {};
  }
  // The calls in the order they reached the keyring, and how many were in it at once at most.
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void stall(const char* what) {
    std::unique_lock lock(mutex_);
    order_.push_back(what);
    most_ = std::max(most_, ++inside_);
    cv_.wait_for(lock, 5s, [&] { return released_; });
    --inside_;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> order_;
  int inside_ = 0, most_ = 0;
};

TEST(Keyring, AStalledKeyringNeverHoldsTheThreadThatDelivers) {
  StalledKeyring stalled;
  platform::fake::FakeDesktop desktop;
  platform::Platform p = desktop.platform();
  p.credentials = &stalled;
  App app(p, AppPaths{std::nullopt, std::nullopt});
  struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> got;
  };
  auto answers = std::make_shared<Answers>();
  const std::vector<std::pair<std::string, Json>> calls = {{"get_secure_token", {{"key", "k"}}},
                                                           {"save_secure_token", {{"key", "k"}, {"value", "v"}}},
                                                           {"delete_secure_token", {{"key", "k"}}}};
  for (const auto& [cmd, args] : calls) {
    // The framework delivers calls on the event loop's thread: the call
    // returns to it before the keyring has answered.
    ASSERT_TRUE(dispatch_command(app, Invocation{cmd, args, nullptr, std::make_shared<Responder>([answers](Answer a) {
                                                   std::lock_guard lock(answers->mutex);
                                                   answers->got.push_back(std::move(a));
                                                   answers->cv.notify_all();
                                                 })}));
    std::lock_guard lock(answers->mutex);
    EXPECT_TRUE(answers->got.empty()) << cmd << " held the thread that delivered it";
  }
  stalled.release();
  std::unique_lock lock(answers->mutex);
  ASSERT_TRUE(answers->cv.wait_for(lock, 30s, [&] { return answers->got.size() == calls.size(); }));
  for (const auto& a : answers->got) EXPECT_TRUE(a) << a.error().text;
  // One at a time, in the order delivered: a read after a save finds it.
  EXPECT_EQ(stalled.order(), (std::vector<std::string>{"get", "set", "delete"}));
  EXPECT_EQ(stalled.most_at_once(), 1);
}

}  // namespace
}  // namespace qarn
