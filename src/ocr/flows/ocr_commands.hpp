#pragma once
// The recognition area's rows of the command table: the snipe and
// screen-translate flows.
#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kOcrCommandCount = 3;
extern const CommandRows<kOcrCommandCount> kOcrCommandRows;

}  // namespace qarn
