/*
 * Binds command names to the snipe and screen-translate flows, unpacking each call into plain
 * arguments.
 */
#include "ocr/flows/ocr_commands.hpp"

#include "ocr/flows/capture_commands.hpp"

namespace qarn {

namespace {

// A capture of the rectangle the call names.
template <auto Body>
Reply with_rect(const CommandCall& c) {
  // Bad arguments return here, before the flow touches any window.
  auto r = QARN_TRY(command_arg_rect(c));
  return Body(c.app, r.x, r.y, r.width, r.height);
}

}  // namespace

// Blocking, since each flow may sleep and captures before it returns.
constinit const CommandRows<kOcrCommandCount> kOcrCommandRows = {{
    {"process_screen_translate_zone", RunOn::Blocking, &with_rect<process_screen_translate_zone>},
    {"process_screen_translate", RunOn::Blocking, &with_app<process_screen_translate>},
    {"process_snipe", RunOn::Blocking, &with_rect<process_snipe>},
}};

}  // namespace qarn
