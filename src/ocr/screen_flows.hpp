#pragma once
// The snipe and screen-translate flows: capture a rectangle of the screen,
// recognise its text and hand it to the interface.
#include <cstdint>

#include "bridge/dispatch.hpp"

namespace qarn {

// The rectangle drawn on the screen-translate overlay, in its logical pixels.
Answer process_screen_translate_zone(const CommandCall& call, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height);
// The rectangle that the screen_capture_mode setting chooses.
Answer process_screen_translate(const CommandCall& call);
// The rectangle drawn on the snipe overlay, in its logical pixels.
Answer process_snipe(const CommandCall& call, std::int32_t x, std::int32_t y, std::uint32_t width,
                     std::uint32_t height);

}  // namespace qarn
