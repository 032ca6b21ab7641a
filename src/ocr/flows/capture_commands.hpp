#pragma once
// The two capture flows: a snipe (a rectangle drawn on the `sniper`
// overlay becomes text in `main`) and a screen translation (a zone, or the
// area of the capture mode, becomes paragraphs for the `screen-translate`
// overlay). Coordinates from a page are CSS pixels of the calling overlay:
// they are scaled by its scale factor and placed at its origin, and the
// capture is taken on the display that holds it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/dispatch.hpp"
#include "ocr/capture.hpp"
#include "ocr/ocr_types.hpp"

namespace qarn {

// Managed state that replaces parts of the flows in tests; an empty field
// keeps the real one.
struct CaptureFlowHooks {
  std::function<Result<std::vector<OcrSegment>>(App&, std::shared_ptr<const CapturedImage>)> recognize;
  std::function<void(std::chrono::milliseconds)> sleep;
  LineSink error_line;  // standard error
  LineSink debug_line;  // standard output
};

// Answers null once "ocr-result" has gone to `main`; a failure before
// recognition answers its text and still brings `main` up with it.
Answer process_snipe(App& app, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

// Answer null once "screen-translate-segments" has been sent; a failure
// before recognition answers its text with the overlay shown again.
Answer process_screen_translate_zone(App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height);
Answer process_screen_translate(App& app);

}  // namespace qarn
