/*
 * Keeps two JSON lists, newest entry first, and the three cached profile fields as values in the
 * settings store. A list command that writes takes the lock of its list, reads the whole list,
 * changes that copy and puts it back, so a refusal or a failed save leaves the stored list as it
 * was. New entries and patched ones pass the same size check and the same trimming from the old
 * end. Events are sent only after the save has succeeded, while the list's lock is still held.
 */
#include "store/records.hpp"

#include <mutex>

#include "core/events.hpp"
#include "store/app_state.hpp"
#include "store/settings.hpp"

namespace qarn {

namespace {

// Both names are keys in the settings file and also the words of a failed save ("Failed to persist
// translation_history: ..."). With a changed key, lists saved under the old one would read as
// empty.
constexpr const char* kHistoryKey = "translation_history";
constexpr const char* kTicketsKey = "support_tickets";

// One lock per list, held from the read to the save and event, so that no
// change to a list is lost to a concurrent one.
struct RecordLocks {
  std::mutex translation_history_lock;
  std::mutex support_tickets_lock;
  // Keeps the three profile fields together for readers.
  std::mutex cached_user_lock;
};

// A missing key and a value that is not an array both read as an empty list, so callers never
// handle a wrong type; the next write then replaces such a value.
Json read_list(SettingsStore& store, std::string_view key) {
  auto v = store_get(store, key);
  if (v && v->is_array()) return std::move(*v);
  return Json::array();
}

// The writing commands answer a failed save instead of reporting success;
// the list then stays as the file has it.
Result<Json> put_list(SettingsStore& store, std::string_view key, Json list) {
  if (auto saved = store_put(store, key, std::move(list)); !saved)
    return persist_failure(key, saved.error());
  return Json(nullptr);
}

// A list's bounds: entries in number, one entry's bytes, all entries' bytes.
struct ListBounds {
  // Opens the refusal text, as in "History entry is too long (1048577 bytes, at most 1048576)".
  const char* what;  // "History entry"
  std::size_t cap;
  std::size_t entry_bytes;
  std::size_t total_bytes;
};

constexpr ListBounds kHistoryBounds{"History entry", kHistoryCap, kHistoryEntryMaxBytes, kHistoryMaxBytes};
constexpr ListBounds kTicketBounds{"Support ticket", kTicketCap, kTicketEntryMaxBytes, kTicketsMaxBytes};

// Measures the compact form: {"id":"a"} counts 10 bytes, though the indented settings file spends
// more on it. The replace handler substitutes invalid UTF-8, where the default one would throw.
std::size_t entry_bytes(const Json& entry) { return entry.dump(-1, ' ', false, Json::error_handler_t::replace).size(); }

// Drops the oldest entries, never the one at keep, until the list is within
// its bounds.
void give_way(Json& list, const ListBounds& b, std::size_t keep) {
  // The total is the sum of the entries alone, without the list's brackets and commas.
  std::size_t total = 0;
  std::vector<std::size_t> sizes;
  sizes.reserve(list.size());
  for (const auto& e : list) total += sizes.emplace_back(entry_bytes(e));
  // Runs from the last index, the oldest entry, and stops as soon as both bounds hold. With keep 0
  // and a cap of 100, a list of 101 loses index 100 and no more if its bytes fit. Erasing at i
  // moves only entries already visited, so sizes[i] still belongs to list[i] for the indexes to
  // come.
  for (std::size_t i = list.size(); i-- > 0 && (list.size() > b.cap || total > b.total_bytes);) {
    if (i == keep) continue;
    total -= sizes[i];
    list.erase(i);
  }
}

// Shared by both lists; lock_member picks the mutex that belongs to key, and the two must be
// passed as a pair. The size check comes first, so an entry too large costs neither the lock nor a
// read.
Result<Json> add_capped(App& app, std::string_view key, const ListBounds& bounds, Json entry,
                        std::mutex RecordLocks::*lock_member) {
  if (const std::size_t bytes = entry_bytes(entry); bytes > bounds.entry_bytes)
    return fail(too_long_text(bounds.what, bytes, bounds.entry_bytes));
  auto store = QARN_TRY(open_settings_store(app));
  auto locks = store_detail::state_of<RecordLocks>(app);
  std::lock_guard lock((*locks).*lock_member);
  // Read only once the lock is held; a list read earlier could miss an entry added meanwhile and
  // overwrite it.
  Json list = read_list(*store, key);
  list.insert(list.begin(), std::move(entry));
  // The new entry has just gone in at index 0, so that is the one to keep.
  give_way(list, bounds, 0);
  return put_list(*store, key, std::move(list));
}

std::string json_string_or_empty(const std::optional<Json>& v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

bool history_entry_matches(const Json& element, const std::string& entry_id) {
  if (!element.is_object()) return false;
  // Either member is enough. The string check must precede get_ref, which throws on another type;
  // a numeric id 7 therefore does not match "7".
  for (const char* member : {"id", "created_at"}) {
    auto it = element.find(member);
    if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == entry_id) return true;
  }
  return false;
}

// The merge is shallow: a nested object in patch replaces the old one whole, and a null is stored
// as null rather than removing the member. Both arguments must be objects.
void apply_history_patch(Json& entry, const Json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) entry[it.key()] = it.value();
}

Result<Json> add_to_local_history(App& app, Json entry) {
  return add_capped(app, kHistoryKey, kHistoryBounds, std::move(entry), &RecordLocks::translation_history_lock);
}

Result<Json> add_ticket_history_entry(App& app, Json entry) {
  return add_capped(app, kTicketsKey, kTicketBounds, std::move(entry), &RecordLocks::support_tickets_lock);
}

// Needs no list lock: the store copies the whole value under its own lock, so the answer is the
// list from before or after a change, never a mixture.
Result<Json> get_local_history(App& app) {
  auto store = QARN_TRY(open_settings_store(app));
  return read_list(*store, kHistoryKey);
}

Result<Json> get_ticket_history(App& app) {
  auto store = QARN_TRY(open_settings_store(app));
  return read_list(*store, kTicketsKey);
}

Result<Json> clear_local_history(App& app) {
  auto store = QARN_TRY(open_settings_store(app));
  auto locks = store_detail::state_of<RecordLocks>(app);
  std::lock_guard lock(locks->translation_history_lock);
  return put_list(*store, kHistoryKey, Json::array());
}

// Only the first match, the newest, is patched. When nothing matches the answer is still null,
// with no write and no event.
Result<Json> update_local_history_entry(App& app, const std::string& entry_id, const Json& patch) {
  if (!patch.is_object()) return fail("patch must be a JSON object");
  auto store = QARN_TRY(open_settings_store(app));
  auto locks = store_detail::state_of<RecordLocks>(app);
  std::lock_guard lock(locks->translation_history_lock);
  Json list = read_list(*store, kHistoryKey);
  for (std::size_t i = 0; i < list.size(); ++i) {
    Json& element = list[i];
    if (!history_entry_matches(element, entry_id)) continue;
    apply_history_patch(element, patch);
    if (const std::size_t bytes = entry_bytes(element); bytes > kHistoryBounds.entry_bytes)
      return fail(too_long_text("The patched history entry", bytes, kHistoryBounds.entry_bytes));
    // Copied for the event before give_way shifts the list under the reference and put_list moves
    // it away.
    Json patched = element;
    give_way(list, kHistoryBounds, i);
    if (auto saved = put_list(*store, kHistoryKey, std::move(list)); !saved) return saved;
    (void)emit_event(app, "history-entry-updated", patched);
    return Json(nullptr);
  }
  return Json(nullptr);
}

Result<Json> remove_from_local_history(App& app, const std::string& entry_id) {
  auto store = QARN_TRY(open_settings_store(app));
  auto locks = store_detail::state_of<RecordLocks>(app);
  std::lock_guard lock(locks->translation_history_lock);
  Json list = read_list(*store, kHistoryKey);
  const std::size_t before = list.size();
  // Unlike the update, this takes out every matching entry.
  Json kept = Json::array();
  for (auto& element : list)
    if (!history_entry_matches(element, entry_id)) kept.push_back(std::move(element));
  // Nothing matched, so the file is not rewritten and no event is sent.
  if (kept.size() == before) return Json(nullptr);
  if (auto saved = put_list(*store, kHistoryKey, std::move(kept)); !saved) return saved;
  (void)emit_event(app, "history-removed", entry_id);
  return Json(nullptr);
}

Result<Json> save_cached_user(App& app, std::string name, std::string avatar, std::string email) {
  QARN_TRY_STATUS(check_text_bounds({{"The user's name", name, kCachedUserNameMaxBytes},
                                      {"The avatar address", avatar, kCachedUserAvatarMaxBytes},
                                      {"The e-mail address", email, kCachedUserEmailMaxBytes}}));
  auto store = QARN_TRY(open_settings_store(app));
  auto locks = store_detail::state_of<RecordLocks>(app);
  std::lock_guard lock(locks->cached_user_lock);
  // The three fields go into one put, which restores all the old values if the write fails;
  // separate puts could leave one user's name beside another's avatar.
  std::vector<std::pair<std::string, Json>> user;
  user.emplace_back("cached_user_name", std::move(name));
  user.emplace_back("cached_user_avatar", std::move(avatar));
  user.emplace_back("cached_user_email", std::move(email));
  if (auto saved = store_put(*store, std::move(user)); !saved)
    return persist_failure("cached user", saved.error());
  return Json(nullptr);
}

// Stores three empty strings instead of removing the keys; get_cached_user answers the same for
// both.
Result<Json> clear_cached_user(App& app) { return save_cached_user(app, {}, {}, {}); }

Result<Json> get_cached_user(App& app) {
  auto store = QARN_TRY(open_settings_store(app));
  auto locks = store_detail::state_of<RecordLocks>(app);
  // The store hands out one key at a time, so without this lock a save could fall between the
  // three reads.
  std::lock_guard lock(locks->cached_user_lock);
  Json user = Json::object();
  user["name"] = json_string_or_empty(store_get(*store, "cached_user_name"));
  user["avatar"] = json_string_or_empty(store_get(*store, "cached_user_avatar"));
  user["email"] = json_string_or_empty(store_get(*store, "cached_user_email"));
  return user;
}

}  // namespace qarn
