#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "bridge/dispatch.hpp"

namespace qarn {

// nullopt: the command never answers (the process restarts inside it).
using Reply = std::optional<Answer>;

// Where a call runs: inside the call (the four quick commands), as a task
// on the worker pool, or on the blocking pool for bodies that wait on the
// network, the screen or recognition, so that a long request never takes a
// worker away from the window commands.
enum class RunOn { Inline, Worker, Blocking };

struct CommandSpec {
  std::string_view name;
  RunOn run_on;
  Reply (*run)(const CommandCall& call);
};

inline constexpr std::size_t kCommandCount = 91;
extern const std::array<CommandSpec, kCommandCount> kCommandTable;

// The entry with exactly this name, or null. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

// Runs one call of spec to its single answer; a body that throws still
// answers, and the fault is logged as a panic record.
void run_command(App& app, const CommandSpec& spec, const Invocation& invocation);

}  // namespace qarn
