#include "ocr/flows/ocr_commands.hpp"

#include "ocr/flows/capture_commands.hpp"

namespace qarn {

namespace {

Reply cmd_process_screen_translate_zone(const CommandCall& c) {
  auto x = QARN_TRY(command_arg_i32(c, "x"));
  auto y = QARN_TRY(command_arg_i32(c, "y"));
  auto width = QARN_TRY(command_arg_u32(c, "width"));
  auto height = QARN_TRY(command_arg_u32(c, "height"));
  return process_screen_translate_zone(c.app, x, y, width, height);
}

Reply cmd_process_snipe(const CommandCall& c) {
  auto x = QARN_TRY(command_arg_i32(c, "x"));
  auto y = QARN_TRY(command_arg_i32(c, "y"));
  auto width = QARN_TRY(command_arg_u32(c, "width"));
  auto height = QARN_TRY(command_arg_u32(c, "height"));
  return process_snipe(c.app, x, y, width, height);
}

}  // namespace

constinit const CommandRows<kOcrCommandCount> kOcrCommandRows = {{
    {"process_screen_translate_zone", RunOn::Blocking, &cmd_process_screen_translate_zone},
    {"process_screen_translate", RunOn::Blocking, &with_app<process_screen_translate>},
    {"process_snipe", RunOn::Blocking, &cmd_process_snipe},
}};

}  // namespace qarn
