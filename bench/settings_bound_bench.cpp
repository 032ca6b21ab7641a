// The settings file at its bound: every list at its byte total and every
// bounded value at its bound, the largest file the program lets the page
// and the backend make. What one save of it costs, and what the start pays
// for it beside an empty folder: loading the file and answering the
// history the page reads first.
//
//   bench_settings_bound [rounds]   (default 50; folders under /tmp, removed afterwards)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "store/records.hpp"
#include "store/setting_descriptors.hpp"
#include "store/settings.hpp"
#include "store/settings_store.hpp"
#include "util/ordered_json.hpp"

using namespace qarn;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A history entry of a long translation: text, reply and keywords, about
// 28 KB, so the list reaches its bytes' total before its count.
Json history_entry(int i) {
  Json keywords = Json::array();
  for (int k = 0; k < 60; ++k)
    keywords.push_back({{"term", "term" + std::to_string(k)}, {"meaning", std::string(60, 'm')}});
  return {{"id", "entry-" + std::to_string(i)},
          {"source_text", std::string(10000, 'a')},
          {"translated_text", std::string(12000, 'b')},
          {"target_lang", "French"},
          {"tone", "natural"},
          {"model", "gemini-3-flash-preview"},
          {"keywords", keywords},
          {"created_at", "2026-01-31T08:05:09.042Z"}};
}

void fill_to_the_bound(App& app) {
  for (int i = 0; i < static_cast<int>(kHistoryCap); ++i)
    if (!add_to_local_history(app, history_entry(i))) std::exit(1);
  for (int i = 0; i < static_cast<int>(kTicketCap); ++i)
    if (!add_ticket_history_entry(
            app, Json{{"id", std::to_string(i)}, {"text", std::string(kTicketEntryMaxBytes - 64, 't')}}))
      std::exit(1);
  if (!save_cached_user(app, std::string(kCachedUserNameMaxBytes, 'n'), std::string(kCachedUserAvatarMaxBytes, 'a'),
                        std::string(kCachedUserEmailMaxBytes, 'e')))
    std::exit(1);
  for (const auto& d : setting_descriptors())
    if (d.type == SettingType::String && !d.key.ends_with("_shortcut"))
      if (!save_setting_value(app, d, Json(std::string(d.max_bytes, 'x')))) std::exit(1);
}

// The start's part that grows with the file: a new store loads it, and the
// history goes to the page as text.
double start_ms(App& app, const std::filesystem::path& file, int rounds) {
  auto t0 = Clock::now();
  std::size_t sent = 0;
  for (int i = 0; i < rounds; ++i) {
    auto store = make_settings_store(app, file);
    auto history = store_get(*store, "translation_history").value_or(Json::array());
    sent += to_json_text(history).size();
  }
  if (sent == 1) std::puts("");
  return ms_since(t0) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto top = std::filesystem::temp_directory_path() / "qarn-bench-settings-bound";
  std::filesystem::remove_all(top);
  platform::fake::FakeDesktop desktop;
  auto& windows = desktop.windows;
  windows.add_window("main");
  const auto p = desktop.platform();
  App full(p, AppPaths{top / "full" / kAppIdentifier, std::nullopt});
  App empty(p, AppPaths{top / "empty" / kAppIdentifier, std::nullopt});

  fill_to_the_bound(full);
  windows.take_events();
  auto store = open_settings_store(full).value();
  const auto file = top / "full" / kAppIdentifier / kSettingsFileName;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!store_save(*store)) return 1;
  const double save = ms_since(t0) / rounds;

  auto empty_store = open_settings_store(empty).value();
  if (!store_save(*empty_store)) return 1;
  const double start_full = start_ms(full, file, rounds);
  const double start_empty = start_ms(empty, top / "empty" / kAppIdentifier / kSettingsFileName, rounds);

  std::printf("file at the bound: %zu bytes (%zu history entries)\n", std::filesystem::file_size(file),
              store_get(*store, "translation_history")->size());
  std::printf("save at the bound: %.2f ms (mean of %d, fsync included)\n", save, rounds);
  std::printf("start: %.2f ms at the bound, %.2f ms empty, %.2f ms more\n", start_full, start_empty,
              start_full - start_empty);
  std::filesystem::remove_all(top);
  return 0;
}
