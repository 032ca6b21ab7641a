#pragma once
// The input area's rows of the command table: the global shortcuts.
#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kInputCommandCount = 4;
extern const CommandRows<kInputCommandCount> kInputCommandRows;

}  // namespace qarn
