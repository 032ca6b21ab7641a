// Settings store figures: how often a burst of changes reaches the disk,
// and what one save of a file holding a full history costs.
//
//   bench_settings [folder]   (default: a fresh folder under /tmp)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "store/records.hpp"
#include "store/settings_store.hpp"
#include "support/file_writes.hpp"

using namespace qarn;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Waits until the count of writes has stayed the same for two looks in a
// row, each longer than the automatic save's wait (a write under way
// finishes long before the next look).
int settle(qarn::testing::FileWrites& writes) {
  int stable = 0;
  int last = writes.count();
  while (stable < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int now = writes.count();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

void burst(App& app, const std::filesystem::path& dir, const char* label, std::chrono::microseconds gap) {
  const std::filesystem::path file = dir / (std::string(label) + ".json");
  qarn::testing::FileWrites writes(file);
  auto store = make_settings_store(app, file);
  auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    store_set(*store, "k" + std::to_string(i % 20), i);
    if (gap.count()) std::this_thread::sleep_for(gap);
  }
  double set_ms = ms_since(t0);
  std::printf("%-28s 1000 sets in %8.1f ms, file written %d times\n", label, set_ms, settle(writes));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "qarn-bench-settings";
  std::filesystem::remove_all(dir);
  platform::fake::FakeDesktop desktop;
  auto& windows = desktop.windows;
  windows.add_window("main");
  App app(desktop.platform(), AppPaths{dir / kAppIdentifier, std::nullopt});

  burst(app, dir, "burst (no pause)", std::chrono::microseconds(0));
  burst(app, dir, "stream (one set per 2 ms)", std::chrono::microseconds(2000));
  windows.take_events();

  // A file holding 100 history entries of a typical size.
  auto store = open_settings_store(app).value();
  for (int i = 0; i < 100; ++i) {
    Json entry = {{"id", "entry-" + std::to_string(i)},
                  {"created_at", "2026-01-31T08:05:09.042Z"},
                  {"source_text", std::string(180, 'a')},
                  {"translated_text", std::string(200, 'b')},
                  {"source_lang", "English"},
                  {"target_lang", "French"}};
    if (!add_to_local_history(app, entry)) return 1;
  }
  windows.take_events();
  const int rounds = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!store_save(*store)) return 1;
  double per_save = ms_since(t0) / rounds;
  std::printf("save of %zu bytes (100 history entries): %.3f ms per save (mean of %d, fsync included)\n",
              std::filesystem::file_size(dir / kAppIdentifier / kSettingsFileName), per_save, rounds);
  std::filesystem::remove_all(dir);
  return 0;
}
