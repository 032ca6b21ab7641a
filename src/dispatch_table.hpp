#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "dispatch.hpp"

namespace qarn {

// nullopt: the command never answers (the process restarts inside it).
using Reply = std::optional<Answer>;

struct CommandSpec {
  std::string_view name;
  bool sync;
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
