#include "ocr/screen_flows.hpp"

#include "bridge/not_built.hpp"

namespace qarn {

// FIXME: the capture, recognition and hand-over of the flows; until they
// land each command says so.
Answer process_screen_translate_zone(const CommandCall& /*call*/, std::int32_t /*x*/, std::int32_t /*y*/,
                                     std::uint32_t /*width*/, std::uint32_t /*height*/) {
  return commands::not_built("process_screen_translate_zone");
}

Answer process_screen_translate(const CommandCall& /*call*/) {
  return commands::not_built("process_screen_translate");
}

Answer process_snipe(const CommandCall& /*call*/, std::int32_t /*x*/, std::int32_t /*y*/, std::uint32_t /*width*/,
                     std::uint32_t /*height*/) {
  return commands::not_built("process_snipe");
}

}  // namespace qarn
