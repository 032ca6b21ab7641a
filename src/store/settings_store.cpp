#include "store/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/life_guard.hpp"
#include "core/logging.hpp"
#include "platform/scheduler.hpp"
#include "store/app_state.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/private_dir.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace fs = std::filesystem;

using SteadyTime = std::chrono::steady_clock::time_point;

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
 public:
  SettingsStore(App& app, fs::path file, SettingsStoreOptions options, std::uint32_t id)
      : app_(app), path_(std::move(file)), options_(std::move(options)), id_(id) {}

  void load();
  std::optional<Json> get(std::string_view key) const;
  void set(std::string_view key, Json value);
  Status save();
  Status put(std::vector<std::pair<std::string, Json>> values);

  App& app_;
  const fs::path path_;
  const SettingsStoreOptions options_;
  const std::uint32_t id_;

 private:
  SteadyTime now() const { return app_.scheduler().steady_now(); }
  std::optional<SteadyTime> deadline_locked() const {
    std::optional<SteadyTime> due = retry_at_;
    if (last_set_) {
      const SteadyTime set_due =
          std::min(*last_set_ + options_.auto_save_delay, *first_unsaved_ + options_.auto_save_max_wait);
      due = due ? std::min(*due, set_due) : set_due;
    }
    return due;
  }
  // After a failed automatic save: said once, and another try armed.
  void retry_after_failure(const std::string& why);
  void arm();
  void announce(std::string_view key, const Json& value);
  // Takes the pending automatic save away; true when there was one.
  bool disarm();
  // Asks the scheduler for a wake at the deadline. The timer lock is held.
  void wake_at_locked(SteadyTime deadline);
  // The wake: writes when the deadline has come, else waits on for it.
  void on_wake();
  // protect: a list whose first entry must not give way (one just put).
  Status write_locked(std::string_view protect = {});
  // Drops the oldest entries of the lists until the text fits, into dropped
  // (to be put back when the write fails); the text that fits, or why none does.
  Result<std::string> fit_locked(std::string text, std::string_view protect,
                                 std::vector<std::pair<std::string, Json>>& dropped);
  void restore_locked(std::vector<std::pair<std::string, Json>>& dropped);

  mutable std::mutex entries_mutex_;
  Json entries_ = Json::object();
  // A file that existed but could not be loaded; it is moved aside before
  // the first write replaces it.
  bool keep_aside_ = false;

 public:
  // Why the file at the settings path was not read at all (not a regular
  // file); such a store is never used.
  std::optional<std::string> refused_;

 private:
  // Orders each set with its event, without holding the entries lock while
  // the windows are told.
  std::mutex set_mutex_;

  // Pending automatic save: when the first unsaved change and the last set
  // happened; empty when none is pending. At most one wake waits for it.
  std::mutex timer_mutex_;
  std::optional<SteadyTime> first_unsaved_, last_set_;
  bool wake_waiting_ = false;
  // An automatic save that failed: when it is tried again, the wait before
  // the next try should it fail too, and whether the failure was logged.
  std::optional<SteadyTime> retry_at_;
  std::chrono::milliseconds retry_delay_{0};
  bool failure_logged_ = false;
};

namespace {

constexpr std::string_view kStoreLogTarget = "qarn::store";

struct AutoSaveTag;

std::string size_text(std::size_t bytes) {
  return bytes % (1u << 20) == 0 ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} bytes", bytes);
}

struct SettingsRegistry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<SettingsStore>> stores;
  // The instance ids of this application's stores, from 1.
  std::atomic<std::uint32_t> next_instance_id{1};
};

}  // namespace

std::string settings_file_text(const Json& entries) {
  return entries.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string corrupt_file_name(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(kSettingsFileName) + ".corrupt-" + buf;
}

void SettingsStore::load() {
  // A FIFO or a device at the settings path would hang the first command
  // forever; a huge file would freeze the program at every start.
  auto bytes = read_regular_file(path_, options_.max_file_bytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case FileError::Missing:
        // A dangling link still names where the user keeps the file.
        break;
      case FileError::NotRegular:
        refused_ = fmt::format("settings: {} is not a regular file", path_.string());
        break;
      case FileError::TooLarge:
        log_record(LogLevel::Warn, kStoreLogTarget,
                   fmt::format("the settings file is larger than {}, which no settings file reaches: it is kept "
                               "aside as damaged and the settings start from their defaults",
                               size_text(options_.max_file_bytes)));
        keep_aside_ = true;
        break;
      case FileError::Failed:
        // It exists but cannot be read: it still holds the user's data.
        keep_aside_ = true;
        break;
    }
    return;
  }
  // Nesting beyond the reader's bound is refused like any damage, so the
  // file is kept aside rather than crashing every later save.
  auto doc = parse_json(utf8::sanitize(*bytes));
  if (!doc || !doc->is_object()) {
    keep_aside_ = true;
    return;
  }
  entries_ = std::move(*doc);
}

std::optional<Json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(std::string_view key, Json value) {
  {
    std::lock_guard order(set_mutex_);
    Json copy = value;
    {
      std::lock_guard lock(entries_mutex_);
      entries_[std::string(key)] = std::move(value);
    }
    announce(key, copy);
  }
  arm();
}

void SettingsStore::announce(std::string_view key, const Json& value) {
  Json payload = Json::object();
  payload["path"] = path_.string();
  payload["resourceId"] = id_;
  payload["key"] = std::string(key);
  payload["value"] = value;
  payload["exists"] = true;
  (void)emit_event(app_, "store://change", payload);
}

Status SettingsStore::put(std::vector<std::pair<std::string, Json>> values) {
  std::lock_guard order(set_mutex_);
  // Changes set earlier without a save are written along with these.
  const bool was_pending = disarm();
  std::vector<std::optional<Json>> before;
  {
    std::lock_guard lock(entries_mutex_);
    for (auto& [key, value] : values) {
      auto it = entries_.find(key);
      before.push_back(it == entries_.end() ? std::nullopt : std::optional<Json>(std::move(*it)));
      entries_[key] = value;
    }
    if (Status written = write_locked(values.size() == 1 ? std::string_view(values[0].first) : std::string_view());
        !written) {
      for (std::size_t i = values.size(); i-- > 0;) {
        if (before[i]) {
          entries_[values[i].first] = std::move(*before[i]);
        } else {
          entries_.erase(values[i].first);
        }
      }
      if (was_pending) arm();
      return written;
    }
  }
  for (const auto& [key, value] : values) announce(key, value);
  return {};
}

void SettingsStore::arm() {
  std::lock_guard lock(timer_mutex_);
  SteadyTime t = now();
  if (!first_unsaved_) first_unsaved_ = t;
  last_set_ = t;
  // A wake already waiting comes no later than this deadline: no deadline
  // comes before one set earlier, a save's in between or not.
  if (!wake_waiting_) wake_at_locked(*deadline_locked());
}

void SettingsStore::wake_at_locked(SteadyTime deadline) {
  const auto delay =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - now()), std::chrono::milliseconds(0));
  // The wake holds the store only while it runs: a store that went meanwhile
  // is not saved by it.
  std::weak_ptr<SettingsStore> weak = weak_from_this();
  // No wake: the change waits for the next set, an explicit save or the
  // exit save.
  wake_waiting_ = run_later_while_alive(app_, app_life_guard<AutoSaveTag>(app_), delay, [weak] {
    if (auto store = weak.lock()) store->on_wake();
  });
}

bool SettingsStore::disarm() {
  std::lock_guard lock(timer_mutex_);
  bool pending = last_set_.has_value() || retry_at_.has_value();
  first_unsaved_.reset();
  last_set_.reset();
  retry_at_.reset();
  return pending;
}

void SettingsStore::on_wake() {
  {
    std::lock_guard lock(timer_mutex_);
    wake_waiting_ = false;
    const auto deadline = deadline_locked();
    // Saved meanwhile.
    if (!deadline) return;
    if (now() < *deadline) return wake_at_locked(*deadline);
    first_unsaved_.reset();
    last_set_.reset();
    retry_at_.reset();
  }
  std::lock_guard entries(entries_mutex_);
  if (Status written = write_locked(); !written) return retry_after_failure(written.error().text);
  std::lock_guard lock(timer_mutex_);
  if (failure_logged_)
    log_record(LogLevel::Info, kStoreLogTarget, "the settings are saved again after the failures logged before");
  failure_logged_ = false;
  retry_delay_ = std::chrono::milliseconds(0);
}

void SettingsStore::retry_after_failure(const std::string& why) {
  std::lock_guard lock(timer_mutex_);
  // A disk that stays full is not tried a few times a second for days.
  retry_delay_ = retry_delay_.count() == 0 ? options_.auto_save_retry_delay
                                           : std::min(retry_delay_ * 2, options_.auto_save_retry_max);
  if (!failure_logged_) {
    log_record(LogLevel::Warn, kStoreLogTarget,
               fmt::format("the settings could not be saved and are tried again: {}", why));
    failure_logged_ = true;
  }
  retry_at_ = now() + retry_delay_;
  if (!wake_waiting_) wake_at_locked(*deadline_locked());
}

Status SettingsStore::save() {
  disarm();
  std::lock_guard lock(entries_mutex_);
  return write_locked();
}

Status SettingsStore::write_locked(std::string_view protect) {
  const fs::path dir = path_.parent_path();
  // Another user's folder, or one open to others, is never written into.
  QARN_TRY_STATUS(make_private_data_dir(dir));

  // Never a file that the next start would refuse.
  std::vector<std::pair<std::string, Json>> dropped;
  auto fitted = fit_locked(settings_file_text(entries_), protect, dropped);
  if (!fitted) return std::unexpected(fitted.error());
  const std::string text = std::move(*fitted);
  auto undo = [&](Status failed) {
    restore_locked(dropped);
    return failed;
  };

  // A linked settings file (kept with other dotfiles) is replaced where it
  // lives, so that the link stays.
  const fs::path target = link_target(path_);
  if (keep_aside_) {
    const fs::path folder = target.parent_path();
    fs::path aside = folder / corrupt_file_name(std::chrono::system_clock::now());
    for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n)
      aside = folder / (corrupt_file_name(std::chrono::system_clock::now()) + "-" + std::to_string(n));
    if (::rename(target.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      return undo(
          fail(fmt::format("cannot keep the damaged settings file {} aside", path_.string()), errno_text(errno)));
    keep_aside_ = false;
  }

  if (Status written = write_file_atomic(target, text, 0600); !written) return undo(written);
  return {};
}

namespace {

// Exactly what the file's text loses when element, the last of a list that
// is a member of the top object, goes: its text nested two levels deep (four
// more spaces on each of its lines) and the ",\n" before it.
std::size_t nested_element_bytes(const Json& element) {
  const std::string alone = element.dump(2, ' ', false, Json::error_handler_t::replace);
  std::size_t lines = 1;
  for (char ch : alone) lines += ch == '\n';
  return alone.size() + 4 * lines + 2;
}

}  // namespace

Result<std::string> SettingsStore::fit_locked(std::string text, std::string_view protect,
                                              std::vector<std::pair<std::string, Json>>& dropped) {
  const std::size_t limit = options_.max_file_bytes;
  for (std::string_view key : kYieldingLists) {
    if (text.size() <= limit) break;
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->is_array()) continue;
    const std::size_t keep = key == protect ? 1 : 0;
    while (text.size() > limit && it->size() > keep) {
      // Drop as many of the oldest as the excess needs, then measure again.
      std::size_t excess = text.size() - limit;
      while (excess > 0 && it->size() > keep) {
        const std::size_t bytes = nested_element_bytes(it->back());
        dropped.emplace_back(std::string(key), std::move(it->back()));
        it->erase(it->size() - 1);
        excess = bytes >= excess ? 0 : excess - bytes;
      }
      text = settings_file_text(entries_);
    }
  }
  if (text.size() <= limit) return text;
  restore_locked(dropped);
  if (!protect.empty() && std::find(kYieldingLists.begin(), kYieldingLists.end(), protect) != kYieldingLists.end())
    return fail("settings file too large",
                fmt::format("the new {} entry does not fit even with every older entry dropped: the file would "
                            "take {} bytes, more than the {} it may hold",
                            protect, text.size(), size_text(limit)));
  return fail("settings file too large",
              fmt::format("{} bytes, more than the {} a settings file may hold", text.size(), size_text(limit)));
}

void SettingsStore::restore_locked(std::vector<std::pair<std::string, Json>>& dropped) {
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) entries_[it->first].push_back(std::move(it->second));
  dropped.clear();
}

// ---- public operations ----------------------------------------------------

std::shared_ptr<SettingsStore> make_settings_store(App& app, fs::path file, SettingsStoreOptions options) {
  // A save killed half-way left its temporary file beside what it replaces;
  // this instance is the file's only writer from here on.
  remove_stale_temporaries(link_target(file));
  const std::uint32_t id = store_detail::state_of<SettingsRegistry>(app)->next_instance_id++;
  auto store = std::make_shared<SettingsStore>(app, std::move(file), std::move(options), id);
  store->load();
  return store;
}

Result<std::shared_ptr<SettingsStore>> open_settings_store(App& app) {
  fs::path dir = QARN_TRY(app.app_data_dir());
  fs::path file = (dir / kSettingsFileName).lexically_normal();
  auto registry = store_detail::state_of<SettingsRegistry>(app);
  std::lock_guard lock(registry->mutex);
  auto& slot = registry->stores[file];
  if (!slot) {
    auto given = app.state<SettingsStoreOptions>();
    auto store = make_settings_store(app, file, given ? *given : SettingsStoreOptions{});
    if (store->refused_) {
      registry->stores.erase(file);
      return fail(*store->refused_);
    }
    slot = std::move(store);
  }
  return slot;
}

std::optional<Json> store_get(SettingsStore& store, std::string_view key) { return store.get(key); }
void store_set(SettingsStore& store, std::string_view key, Json value) { store.set(key, std::move(value)); }
Status store_save(SettingsStore& store) { return store.save(); }
Status store_put(SettingsStore& store, std::vector<std::pair<std::string, Json>> values) {
  return store.put(std::move(values));
}

void save_all_settings_stores(App& app) {
  auto registry = app.state<SettingsRegistry>();
  if (!registry) return;
  std::vector<std::shared_ptr<SettingsStore>> stores;
  {
    std::lock_guard lock(registry->mutex);
    for (auto& [path, s] : registry->stores) stores.push_back(s);
  }
  for (auto& s : stores) (void)s->save();
}

}  // namespace qarn
