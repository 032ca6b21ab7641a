#pragma once
// The input area's rows of the command table: the global shortcuts and
// their setters.
#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kInputCommandCount = 7;
extern const CommandRows<kInputCommandCount> kInputCommandRows;

}  // namespace qarn
