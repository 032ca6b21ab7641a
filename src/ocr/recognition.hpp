#pragma once
// One captured image to recognised lines, off the run time's workers, and a
// screen translation from the captured image to grouped, coloured
// paragraphs delivered as events.
#include <memory>
#include <string>
#include <vector>

#include "ocr/engine/engine.hpp"
#include "ocr/lifetime.hpp"
#include "ocr/ocr_types.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

// Keeps an engine line when its trimmed text is not empty, its score is not
// below 0.5 and its corners span a positive width and height.
std::vector<OcrSegment> filter_engine_lines(std::vector<ocr::EngineLine> lines);

// "[ocr-timing] {w}x{h} det=..ms cls=..ms rec=..ms total=..ms lines=.."
std::string ocr_timing_line(std::uint32_t width, std::uint32_t height, const ocr::EngineTimings& t, std::size_t lines);

// Runs the engine under its lock; touches after the lock is released.
Result<std::vector<OcrSegment>> recognize_with(OcrLifetime& lifetime, App& app, const CapturedImage& image);
Result<std::vector<OcrSegment>> recognize_image(App& app, const CapturedImage& image);

// recognize_image on the calling thread (a blocking command's), a fault in it
// answered as an error.
Result<std::vector<OcrSegment>> run_ocr_blocking(App& app, std::shared_ptr<const CapturedImage> image);

// Recognises with the step given, colours each line's backdrop, shifts the
// boxes by the capture's offset within its display, groups, and sends
// "screen-translate-segments" (after "screen-translate-source-error" when
// recognition failed).
void run_screen_translate_ocr_with(
    App& app, CapturedImage image, std::string lang, float offset_x, float offset_y,
    const std::function<Result<std::vector<OcrSegment>>(std::shared_ptr<const CapturedImage>)>& recognize);

}  // namespace qarn
