#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "core/command_rows.hpp"

namespace qarn {

inline constexpr std::size_t kCommandCount = 95;

// Every command: the rows of each area, joined once.
std::span<const CommandRow, kCommandCount> command_table();

// The entry with exactly this name, or null. Allocates nothing.
const CommandRow* find_command(std::string_view name);

// Runs one call of row to its single answer; a body that throws still
// answers, and the fault is logged as a panic record.
void run_command(App& app, const CommandRow& row, const Invocation& invocation);

// Routes one call. False: no command has that name (the caller answers
// "Command X not found"). Returns at once: synchronous commands have
// answered, the others run as a detached task.
bool dispatch_command(App& app, Invocation invocation);

// dispatch_command, answering an unknown name itself: what a backend's
// bridge calls for every invocation of a page.
void invoke_command(App& app, Invocation invocation);

// The names of every command of the table, in table order.
std::vector<std::string_view> command_names();

}  // namespace qarn
