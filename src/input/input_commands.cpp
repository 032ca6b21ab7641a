#include "input/input_commands.hpp"

#include "input/global_shortcut.hpp"

namespace qarn {

namespace {

Reply cmd_clear_shortcuts(const CommandCall& c) {
  return clear_shortcuts_command(c.app);
}

Reply cmd_enable_shortcuts(const CommandCall& c) {
  return enable_shortcuts_command(c.app);
}

Reply cmd_update_shortcuts(const CommandCall& c) {
  auto summon = QARN_TRY(command_arg_string(c, "summon"));
  auto snipe = QARN_TRY(command_arg_string(c, "snipe"));
  auto screen = QARN_TRY(command_arg_string(c, "translateScreen"));
  return update_shortcuts_command(c.app, summon, snipe, screen);
}

}  // namespace

constinit const CommandRows<kInputCommandCount> kInputCommandRows = {{
    {"clear_shortcuts", RunOn::Worker, &cmd_clear_shortcuts},
    {"enable_shortcuts", RunOn::Worker, &cmd_enable_shortcuts},
    {"update_shortcuts", RunOn::Worker, &cmd_update_shortcuts},
}};

}  // namespace qarn
