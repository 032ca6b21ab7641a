#pragma once
#include <span>
#include <string_view>

#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kCommandCount = 92;

// Every command: the rows of each area, joined once.
std::span<const CommandRow, kCommandCount> command_table();

// The entry with exactly this name, or null. Allocates nothing.
const CommandRow* find_command(std::string_view name);

// Runs one call of row to its single answer; a body that throws still
// answers, and the fault is logged as a panic record.
void run_command(App& app, const CommandRow& row, const Invocation& invocation);

}  // namespace qarn
