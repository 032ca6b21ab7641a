#pragma once
// The translation history and the support tickets (newest first, capped),
// and the cached profile of the signed-in user, all in the settings file.
#include <cstddef>
#include <string>

#include "core/app.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

inline constexpr std::size_t kHistoryCap = 100;
inline constexpr std::size_t kTicketCap = 50;

// Bounds of what the page and the backend hand in, in bytes (an entry's as
// compact JSON). A value over its own bound is refused; a list past its
// total gives way oldest first, and only to its own new entries, so that no
// other value ever costs an entry. Together they keep the settings file
// small enough that a save and the start stay cheap (bench_settings).
//
// A history entry holds what the user can make in one translation: the input
// at the page's limit (kTranslationInputMaxUnits UTF-16 units) and a reply as
// long, each unit in its longest compact JSON form (six bytes, "\u001f"), and
// the reply's keywords in the rest. A longer one comes from no user, only
// from a hostile reply.
inline constexpr std::size_t kTranslationInputMaxUnits = 50'000;
inline constexpr std::size_t kHistoryEntryMaxBytes = 1u << 20;
static_assert(kHistoryEntryMaxBytes >= 2 * 6 * kTranslationInputMaxUnits + (256u << 10));
// The newest entry never gives way, the largest included.
inline constexpr std::size_t kHistoryMaxBytes = 2u << 20;
static_assert(kHistoryMaxBytes >= 2 * kHistoryEntryMaxBytes);
inline constexpr std::size_t kTicketEntryMaxBytes = 64u << 10;
inline constexpr std::size_t kTicketsMaxBytes = 512u << 10;
inline constexpr std::size_t kCachedUserNameMaxBytes = 1024;
inline constexpr std::size_t kCachedUserAvatarMaxBytes = 8u << 10;
inline constexpr std::size_t kCachedUserEmailMaxBytes = 320;

Result<Json> add_to_local_history(App& app, Json entry);
Result<Json> get_local_history(App& app);
Result<Json> clear_local_history(App& app);
Result<Json> update_local_history_entry(App& app, const std::string& entry_id, const Json& patch);
Result<Json> remove_from_local_history(App& app, const std::string& entry_id);
Result<Json> add_ticket_history_entry(App& app, Json entry);
Result<Json> get_ticket_history(App& app);

Result<Json> save_cached_user(App& app, std::string name, std::string avatar, std::string email);
Result<Json> clear_cached_user(App& app);
Result<Json> get_cached_user(App& app);

// An element matches when it is an object whose `id` or `created_at` is a
// string equal to entry_id.
bool history_entry_matches(const Json& element, const std::string& entry_id);
// Patches members in place (existing keep their position, new ones go last).
void apply_history_patch(Json& entry, const Json& patch);

}  // namespace qarn
