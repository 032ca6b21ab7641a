#pragma once
// The two capture flows: a snipe (a rectangle drawn on the `sniper`
// overlay becomes text in `main`) and a screen translation (a zone, or the
// area of the capture mode, becomes paragraphs for the `screen-translate`
// overlay). Coordinates from a page are CSS pixels of the calling overlay:
// they are scaled by its scale factor and placed at its origin, and the
// capture is taken on the display that holds it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/dispatch.hpp"
#include "ocr/capture.hpp"
#include "ocr/ocr_types.hpp"

namespace qarn {

// How a flow recognises its capture; the commands use the local engine
// (run_ocr_blocking), tests and benchmarks their own.
using CaptureRecognizer = std::function<Result<std::vector<OcrSegment>>(App&, std::shared_ptr<const CapturedImage>)>;

// Answers null once "ocr-result" has gone to `main`; a failure before
// recognition answers its text and still brings `main` up with it.
Answer process_snipe(App& app, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
Answer process_snipe_with(App& app, const CaptureRecognizer& recognize, std::int32_t x, std::int32_t y,
                          std::uint32_t width, std::uint32_t height);

// Answer null once "screen-translate-segments" has been sent; a failure
// before recognition answers its text with the overlay shown again.
Answer process_screen_translate_zone(App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height);
Answer process_screen_translate_zone_with(App& app, const CaptureRecognizer& recognize, std::int32_t x, std::int32_t y,
                                          std::uint32_t width, std::uint32_t height);
Answer process_screen_translate(App& app);
Answer process_screen_translate_with(App& app, const CaptureRecognizer& recognize);

}  // namespace qarn
