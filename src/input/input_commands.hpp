#pragma once
// The input area's rows of the command table: the global shortcuts.
#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kInputCommandCount = 3;
extern const CommandRows<kInputCommandCount> kInputCommandRows;

}  // namespace qarn
