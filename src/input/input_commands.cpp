#include "input/input_commands.hpp"

#include "input/global_shortcut.hpp"

namespace qarn {

namespace {

Reply cmd_update_shortcuts(const CommandCall& c) {
  auto summon = QARN_TRY(command_arg_string(c, "summon"));
  auto snipe = QARN_TRY(command_arg_string(c, "snipe"));
  auto screen = QARN_TRY(command_arg_string(c, "translateScreen"));
  return update_shortcuts_command(c.app, summon, snipe, screen);
}

}  // namespace

constinit const CommandRows<kInputCommandCount> kInputCommandRows = {{
    {"clear_shortcuts", RunOn::Worker, &with_app<clear_shortcuts_command>},
    {"enable_shortcuts", RunOn::Worker, &with_app<enable_shortcuts_command>},
    {"get_shortcut_status", RunOn::Worker, &with_app<get_shortcut_status_command>},
    {"update_shortcuts", RunOn::Worker, &cmd_update_shortcuts},
}};

}  // namespace qarn
