#pragma once
// The store's rows of the command table: the settings getters and setters
// (the shortcut setters are the input area's, which checks their texts),
// the cached user, the history and the tickets, the secure tokens, the
// machine identity, the clipboard read, the recent logs and the pages'
// unsaved edits.
#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kStoreCommandCount = 60;
extern const CommandRows<kStoreCommandCount> kStoreCommandRows;

}  // namespace qarn
