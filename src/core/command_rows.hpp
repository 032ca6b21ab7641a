#pragma once
// One row of the command table. Each area declares the rows of its own
// commands beside their bodies; bridge/command_table assembles them.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/dispatch.hpp"

namespace qarn {

// nullopt: the command never answers (the process restarts inside it).
using Reply = std::optional<Answer>;

// Where a call runs: inside the call (the hardware id alone: the call is
// delivered on the desktop's event loop), as a task on the worker pool, or
// on the blocking pool for bodies that wait on the network, the screen or
// recognition, so that a long request never takes a worker away from the
// window commands. InOrder: on the blocking pool too, one at a time in the
// order delivered (the keyring's, which waits on the bus: a keyring that
// hangs never holds the event loop, and a read after a save finds it).
enum class RunOn { Inline, Worker, Blocking, InOrder };

struct CommandRow {
  std::string_view name;
  RunOn run_on;
  // Reads the arguments in order and calls the body.
  Reply (*run)(const CommandCall& call);
};

template <std::size_t N>
using CommandRows = std::array<CommandRow, N>;

// Rows of commands without arguments name their body directly:
// `&with_app<open_settings>` for a body of the application handle,
// `&with_call<close_window>` for one that reads the call (its window).
template <auto Body>
Reply with_app(const CommandCall& call) {
  return Body(call.app);
}

template <auto Body>
Reply with_call(const CommandCall& call) {
  return Body(call);
}

}  // namespace qarn
