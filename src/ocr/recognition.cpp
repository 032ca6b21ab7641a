#include "ocr/recognition.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/app.hpp"
#include "ocr/backdrop.hpp"
#include "ocr/paragraph.hpp"
#include "util/utf8.hpp"

namespace qarn {

std::vector<OcrSegment> filter_engine_lines(std::vector<ocr::EngineLine> lines) {
  std::vector<OcrSegment> out;
  out.reserve(lines.size());
  for (auto& line : lines) {
    if (utf8::trim(line.text).empty()) continue;
    if (line.score < 0.5f) continue;  // a score that is not a number passes
    float min_x = NAN, min_y = NAN, max_x = NAN, max_y = NAN;
    for (const auto& p : line.corners) {
      min_x = std::fmin(min_x, p.x), max_x = std::fmax(max_x, p.x);
      min_y = std::fmin(min_y, p.y), max_y = std::fmax(max_y, p.y);
    }
    const float w = max_x - min_x, h = max_y - min_y;
    if (!(w > 0) || !(h > 0)) continue;
    OcrSegment s;
    s.text = std::move(line.text);
    s.bbox = OcrBox{min_x, min_y, w, h};
    s.lineHeight = h;
    s.confidence = line.score;
    out.push_back(std::move(s));
  }
  return out;
}

std::string ocr_timing_line(std::uint32_t width, std::uint32_t height, const ocr::EngineTimings& t, std::size_t lines) {
  // {:.0f} rounds ties to the even neighbour: 12.5 -> 12, 13.5 -> 14.
  return fmt::format("[ocr-timing] {}x{} det={:.0f}ms cls={:.0f}ms rec={:.0f}ms total={:.0f}ms lines={}", width, height,
                     t.det_ms(), t.cls_ms(), t.rec_ms(), t.total_ms, lines);
}

Result<std::vector<OcrSegment>> recognize_with(OcrLifetime& lifetime, App& app, const CapturedImage& image) {
  if (auto size = platform::check_image_size(image.width, image.height); !size) return fail("run_image", size.error());
  // Within the limit both sides fit an int. The engine reads the pixels in
  // place and scales a large picture before it copies anything.
  const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.rgba.size() < bytes) return fail("run_image", "the pixel buffer is smaller than the image");
  const ocr::PixelView pixels(static_cast<int>(image.width), static_cast<int>(image.height), 4, image.rgba.data(),
                              bytes);

  OcrEngineHandle engine = QARN_TRY(lifetime.engine(app));
  Result<ocr::EngineRun> run = fail("run_image: no engine");
  {
    std::lock_guard lock(engine->lock);
    try {
      run = engine->run(pixels, &app.scheduler());
    } catch (const std::exception& e) {
      run = fail(e.what());
    }
    if (!run) return fail("run_image", run.error());
    std::fprintf(stderr, "%s\n", ocr_timing_line(image.width, image.height, run->timings, run->lines.size()).c_str());
  }
  lifetime.touch(app);
  return filter_engine_lines(std::move(run->lines));
}

Result<std::vector<OcrSegment>> recognize_image(App& app, const CapturedImage& image) {
  return recognize_with(ocr_lifetime(app), app, image);
}

Result<std::vector<OcrSegment>> run_ocr_blocking(App& app, std::shared_ptr<const CapturedImage> image) {
  // Its callers run on the blocking pool already: a second hop there only
  // took another thread and waited on it.
  try {
    return recognize_image(app, *image);
  } catch (const std::exception& e) {
    return fail(fmt::format("task recognize_image panicked: {}", e.what()));
  } catch (...) {
    return fail("task recognize_image panicked");
  }
}

void run_screen_translate_ocr_with(
    App& app, CapturedImage image, std::string lang, float offset_x, float offset_y,
    const std::function<Result<std::vector<OcrSegment>>(std::shared_ptr<const CapturedImage>)>& recognize) {
  auto shared = std::make_shared<const CapturedImage>(std::move(image));
  std::vector<OcrSegment> segments;
  if (auto r = recognize(shared)) {
    segments = std::move(*r);
  } else {
    emit_screen_translate_source_error(app, lang, r.error().text);
  }
  // Backdrops come from the image, before the boxes move to the display.
  for (auto& s : segments) s.bg = backdrop_color(*shared, s.bbox);
  if (offset_x != 0 || offset_y != 0) {  // NaN counts as not zero
    for (auto& s : segments) {
      s.bbox.x += offset_x;
      s.bbox.y += offset_y;
    }
  }
  emit_screen_translate_segments(app, group_paragraphs(std::move(segments)));
}

}  // namespace qarn
