/*
 * Checks the start of the program without a real desktop: the early read of the hardware
 * acceleration setting, the environment edit that follows from it, the building of a shell, and
 * the web view folders. The pre-read and browser argument tests first judge pure functions by
 * table, then repeat the work on real files and the process environment. The shell tests pass
 * start_shell a DesktopBackend whose hooks supply a fake window host and, where needed, a fake
 * tray. Environment variables are shared by the whole process, so the tests that depend on them
 * clear them first.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/context.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_windows.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/panic_place.hpp"
#include "support/scratch_dir.hpp"
#include "update/updater.hpp"

using namespace qarn;
namespace fs = std::filesystem;

namespace {

// A fake desktop, opened as a backend opens its own.
Result<platform::OpenedHost> fake_desktop() {
  // The raw pointer has to be taken before the move, because host is null afterwards. It points
  // into the object that the OpenedHost then owns and is valid only as long as that object.
  auto host = std::make_unique<platform::fake::FakeWindowHost>();
  platform::WebProcessWatch* watch = host.get();
  return platform::OpenedHost{std::move(host), watch};
}

// Only a top-level key of exactly this spelling with the JSON literal false counts. Trailing JSON
// whitespace is accepted, but a trailing x or the bytes C2 A0, a UTF-8 no-break space, spoil the
// whole document and leave acceleration on.
TEST(AccelerationPreRead, OnlyJsonFalseTurnsAccelerationOff) {
  struct Case {
    std::string bytes;
    bool off;
  } cases[] = {
      {R"({"hardware_acceleration":false})", true},
      {R"({"a":1,"hardware_acceleration":false} )"
       "\t\r\n",
       true},
      {R"({"hardware_acceleration":"false"})", false},
      {R"({"hardware_acceleration":0})", false},
      {R"({"hardware_acceleration":null})", false},
      {R"({"hardware_acceleration":true})", false},
      {R"({"Hardware_acceleration":false})", false},
      {R"({})", false},
      {R"([{"hardware_acceleration":false}])", false},
      {R"({"hardware_acceleration":false}x)", false},
      {R"({"hardware_acceleration":false})"
       "\xC2\xA0",
       false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceleration_off_from_bytes(c.bytes), c.off) << c.bytes;
}

// The limit is inclusive: a file of exactly kPreReadLimit bytes is judged, one byte more gives
// false.
TEST(AccelerationPreRead, ReadsAtMostOneMebibyte) {
  qarn::testing::ScratchDir dir("preread");
  auto file = dir / "mirel_focus.json";
  const std::string doc = R"({"hardware_acceleration":false})";
  // Pads the 31-byte document with spaces, which keeps it valid JSON, so that only the size
  // decides. The total must not be below 31, or the unsigned subtraction wraps.
  auto write_padded = [&](std::size_t total) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << doc << std::string(total - doc.size(), ' ');
  };
  write_padded(kPreReadLimit);
  EXPECT_TRUE(read_acceleration_off(file));
  // The first kPreReadLimit bytes are still a valid document that says false. The answer therefore
  // shows that an oversized file is refused as a whole, not cut at the limit and parsed.
  write_padded(kPreReadLimit + 1);
  EXPECT_FALSE(read_acceleration_off(file));
  EXPECT_FALSE(read_acceleration_off(dir / "missing.json"));
  EXPECT_FALSE(read_acceleration_off(std::nullopt));
}

TEST(AccelerationPreRead, AFifoAtTheSettingsPathDoesNotHoldUpTheStart) {
  qarn::testing::ScratchDir dir("preread-fifo");
  auto file = dir / "mirel_focus.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and here none is promised,
  // so a plain open could hang the start.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Starts as true, so that the last check fails unless the call really ran and stored false.
  bool off = true;
  EXPECT_TRUE(qarn::testing::returns_despite_fifo(file, [&] { off = read_acceleration_off(file); }));
  EXPECT_FALSE(off);
}

TEST(StartShell, AFailedSetupIsRecordedWithTheRealPlace) {
  qarn::testing::ScratchDir scratch("setup-fails");
  const auto data = scratch.path() / "data";
  platform::fake::FakeTrayService tray;
  // Armed before the start, so the first tray build during setup fails with this text, which must
  // come back in the log.
  tray.fail_next_build("no tray");
  DesktopBackend desktop;
  desktop.open = [](platform::WebViewOptions) { return fake_desktop(); };
  desktop.services = [&tray](platform::Platform& p) -> std::shared_ptr<void> {
    p.tray = &tray;
    // Nothing has to be kept alive for the shell: the tray is a local declared before it and so
    // outlives it.
    return nullptr;
  };
  StartOptions options;
  options.app_data_dir = data;
  auto shell = start_shell({"qarn"}, desktop, {}, options);
  ASSERT_FALSE(shell);
  std::string log;
  // The test does not rely on the log file's name, so it joins whatever the folder holds.
  for (const auto& e : fs::directory_iterator(data / "logs")) log += qarn::testing::read_file(e.path());
  // The leading colon and newline require the message to begin on its own line, below a header
  // line that ends in a colon.
  EXPECT_NE(log.find(":\nFailed to setup app: error encountered during setup hook: no tray\n"), std::string::npos)
      << log;
  EXPECT_TRUE(qarn::testing::names_a_log_panic_call(log));
}

TEST(StartShell, AStartRemovesWhatAKilledUpdateLeft) {
  qarn::testing::ScratchDir dir("start-leftovers");
  const fs::path scratch = dir.path();
  auto settings = std::make_shared<update::UpdaterSettings>();
  settings->install_root = scratch / "opt" / "qarn";
  settings->program = "qarn";
  settings->download_dir = scratch / "data" / "updates";
  // One leftover lies beside the install root, the other in the download folder. The first is a
  // folder with a file in it, so it takes a recursive removal.
  const std::vector<fs::path> left = {scratch / "opt" / "qarn.update-Ab12Cd",
                                      settings->download_dir / "qarn-0.9.0-linux-x86_64.tar.gz.part"};
  qarn::testing::write_file(left[0] / "qarn", "half");
  qarn::testing::write_file(left[1], "part");
  DesktopBackend desktop;
  desktop.open = [](platform::WebViewOptions) { return fake_desktop(); };
  StartOptions options;
  options.app_data_dir = scratch / "data";
  // The install root reaches the start only through these managed settings; the options carry just
  // the data folder.
  options.before_setup = [settings](App& app) { app.manage(settings); };
  auto shell = start_shell({"qarn"}, desktop, {}, options);
  ASSERT_TRUE(shell) << shell.error().text;
  // Removed on a worker of the start.
  for (int i = 0; i < 2000 && (fs::exists(left[0]) || fs::exists(left[1])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after 2000 rounds of 10 ms, about 20 seconds, so a removal that never
  // happens shows up here as a failure and not as a hang.
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_FALSE(fs::exists(left[1]));
  shell->reset();
}

// What the desktop's services live in belongs to the started shell: kept
// while it runs, gone with it (nothing of them is left to the process).
TEST(StartShell, KeepsTheDesktopServicesAsLongAsItLives) {
  qarn::testing::ScratchDir dir("start-services");
  platform::fake::FakeTrayService tray;
  auto services = std::make_shared<int>(0);
  // Observes the services without owning them, so it can tell when the last owner lets go.
  std::weak_ptr<int> watched = services;
  DesktopBackend desktop;
  desktop.open = [](platform::WebViewOptions) { return fake_desktop(); };
  desktop.services = [&](platform::Platform& p) -> std::shared_ptr<void> {
    p.tray = &tray;
    // Gives away the test's own reference. If a copy stayed in the local variable, the object
    // would survive the shell and the last check would fail.
    return std::exchange(services, nullptr);
  };
  StartOptions options;
  options.app_data_dir = dir.path() / "data";
  options.run_setup = false;
  auto shell = start_shell({"qarn"}, desktop, {}, options);
  ASSERT_TRUE(shell) << shell.error().text;
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ((*shell)->app->platform().tray, &tray);
  shell->reset();
  EXPECT_TRUE(watched.expired());
}

// Turning off appends the flag even when it is already there, and replaces a value that is not
// valid UTF-8. Turning on cuts one flag, and only at the very end after a space or as the whole
// value: "--foo  --disable-gpu" loses the flag and one space and leaves "--foo " with the other.
TEST(BrowserArgs, EditTable) {
  using K = EnvEdit::Kind;
  struct Case {
    bool off;
    const char* before;  // null: not set
    EnvEdit after;
  } cases[] = {
      {true, nullptr, {K::Set, "--disable-gpu"}},
      {true, "", {K::Set, "--disable-gpu"}},
      {true, "\xFF\xFE", {K::Set, "--disable-gpu"}},
      {true, "--foo", {K::Set, "--foo --disable-gpu"}},
      {true, "--disable-gpu", {K::Set, "--disable-gpu --disable-gpu"}},
      {false, nullptr, {K::Keep, ""}},
      {false, "\xFF --disable-gpu", {K::Keep, ""}},
      {false, "--disable-gpu", {K::Remove, ""}},
      {false, " --disable-gpu", {K::Remove, ""}},
      {false, "--foo --disable-gpu", {K::Set, "--foo"}},
      {false, "--disable-gpu --disable-gpu", {K::Set, "--disable-gpu"}},
      {false, "--foo  --disable-gpu", {K::Set, "--foo "}},
      {false, "--disable-gpu --foo", {K::Keep, ""}},
      {false, "--foo--disable-gpu", {K::Keep, ""}},
      {false, "", {K::Keep, ""}},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, so an unset variable is printed as a word.
    EXPECT_EQ(edit_browser_args(c.off, c.before), c.after) << (c.before ? c.before : "<unset>") << " off=" << c.off;
  }
}

// Each call stands for one start that inherits the environment of the one before: two starts with
// acceleration off leave two flags, and two with it on take them away again.
TEST(BrowserArgs, RestartsAccumulateAndCutOneOccurrenceEach) {
  qarn::testing::ScratchDir scratch("env");
  const fs::path dir = scratch.path();
  ::unsetenv(kBrowserArgsVar);
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is read.
  std::ofstream(dir / "mirel_focus.json") << R"({"hardware_acceleration":false})";
  EXPECT_TRUE(apply_acceleration_preread(dir));
  EXPECT_TRUE(apply_acceleration_preread(dir));
  EXPECT_STREQ(std::getenv(kBrowserArgsVar), "--disable-gpu --disable-gpu");
  std::ofstream(dir / "mirel_focus.json") << R"({"hardware_acceleration":true})";
  EXPECT_FALSE(apply_acceleration_preread(dir));
  EXPECT_STREQ(std::getenv(kBrowserArgsVar), "--disable-gpu");
  EXPECT_FALSE(apply_acceleration_preread(dir));
  // Cutting the last flag removes the variable altogether; an empty value would not be null here.
  EXPECT_EQ(std::getenv(kBrowserArgsVar), nullptr);
}

}  // namespace

namespace {

// Sets variables for one scope and puts the old values back.
struct EnvGuard {
  // Clears each named variable after copying its value, since the pointer from getenv may not
  // survive the change. The names are kept as pointers and must outlive the guard, as string
  // literals do.
  explicit EnvGuard(std::vector<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }
  // An empty optional marks a variable that was not set, so the destructor removes it again and
  // does not leave it set to an empty string.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST(WebviewFolders, WithoutHomeOrXdgTheyStayInThisUsersPrivateFolder) {
  EnvGuard env({"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"});
  // The user id in the name keeps users who share one temporary folder apart.
  const fs::path mine = fs::temp_directory_path() / ("qarn-" + std::to_string(::getuid()));
  for (const fs::path& p : {webview_data_dir(std::nullopt), webview_cache_dir()}) {
    EXPECT_EQ(p, mine / "com.brenwick.qarn" / "webview");
    // Two levels up must be the per-user folder, not the shared temporary folder itself.
    EXPECT_NE(p.parent_path().parent_path(), fs::temp_directory_path());
  }
  EXPECT_EQ(webview_data_dir(fs::path("/data/app")), fs::path("/data/app/webview"));
}

}  // namespace
