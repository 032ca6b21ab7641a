#pragma once
// The settings file mirel_focus.json: one loaded, shared copy per file, a
// flat map from key to JSON value, saved at once on request or shortly after
// a change, and a "store://change" event to the windows on every set.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

inline constexpr const char* kSettingsFileName = "mirel_focus.json";

// No settings file of the program comes near this: a larger one is kept
// aside as damaged. A save that would write one first drops the oldest
// entries of the lists (kYieldingLists), and fails only when that is not
// enough.
inline constexpr std::size_t kMaxSettingsFileBytes = 32u << 20;

// The lists that give way, in this order, so that no setting fails to save
// because of their size: their entries are capped in number, not in bytes.
inline constexpr std::array<std::string_view, 2> kYieldingLists = {"translation_history", "support_tickets"};

class SettingsStore;

struct SettingsStoreOptions {
  // The wait after the last change of a burst.
  std::chrono::milliseconds auto_save_delay{100};
  // A steady stream of changes postpones the save at most this long after
  // the first unsaved change.
  std::chrono::milliseconds auto_save_max_wait{1000};
  // An automatic save that failed is tried again after this wait, doubled
  // at each further failure up to auto_save_retry_max.
  std::chrono::milliseconds auto_save_retry_delay{1000};
  std::chrono::milliseconds auto_save_retry_max{60000};
  // The largest file loaded or written.
  std::size_t max_file_bytes = kMaxSettingsFileBytes;
};

// The one shared store of the application's settings file, loaded on first
// use with the SettingsStoreOptions the application manages (the defaults
// when it manages none); the app-data folder's resolution error otherwise.
Result<std::shared_ptr<SettingsStore>> open_settings_store(App& app);

// A store of its own for a given file, outside the application's registry
// (tests, benchmarks). Loads the file like open_settings_store.
std::shared_ptr<SettingsStore> make_settings_store(App& app, std::filesystem::path file,
                                                   SettingsStoreOptions options = {});

// A copy of the value under key, or nothing when absent.
std::optional<Json> store_get(SettingsStore& store, std::string_view key);
// Puts the value under key, sends "store://change" and arms the automatic
// save. Reports no failure: an automatic save that fails is logged (once
// until one succeeds again) and tried again later.
void store_set(SettingsStore& store, std::string_view key, Json value);
// Cancels a pending automatic save and writes the whole map at once.
Status store_save(SettingsStore& store);
// Puts the values under their keys and writes the file at once, all or
// none: only what reached the file stays and is announced ("store://change"
// per key), so a failed write leaves every key as it was, in memory as on
// disk, and tells no window. A list put here keeps its first entry (the one
// added) when the lists give way.
Status store_put(SettingsStore& store, std::vector<std::pair<std::string, Json>> values);
inline Status store_put(SettingsStore& store, std::string_view key, Json value) {
  std::vector<std::pair<std::string, Json>> one;
  one.emplace_back(std::string(key), std::move(value));
  return store_put(store, std::move(one));
}

inline std::optional<Json> store_get(const std::shared_ptr<SettingsStore>& s, std::string_view key) {
  return store_get(*s, key);
}
inline void store_set(const std::shared_ptr<SettingsStore>& s, std::string_view key, Json value) {
  store_set(*s, key, std::move(value));
}
inline Status store_save(const std::shared_ptr<SettingsStore>& s) { return store_save(*s); }

// The exit save: every store the application opened is saved once more;
// failures are ignored.
void save_all_settings_stores(App& app);

// The file's exact form: two-space indent, UTF-8 as is (invalid bytes
// replaced), no trailing newline.
std::string settings_file_text(const Json& entries);

// Name for a damaged settings file kept aside: mirel_focus.json.corrupt-20260131T080509Z.
std::string corrupt_file_name(std::chrono::system_clock::time_point t);

}  // namespace qarn
