// The screen translation: our windows step aside, the zone or the capture
// mode's area of the overlay's display is captured, the overlay comes back
// with the picture, and the recognised paragraphs follow as events.
#include <optional>

#include <fmt/format.h>

#include "core/window_labels.hpp"
#include "ocr/capture.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "ocr/flows/flow_support.hpp"
#include "store/settings.hpp"
#include "windows/overlays.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_registry.hpp"

namespace qarn {

namespace {

constexpr std::string_view kOverlay = labels::kScreenTranslate;
constexpr auto kCompositorPause = std::chrono::milliseconds(60);

// A zone in physical pixels of the virtual screen, not yet clipped.
struct Zone {
  std::int64_t left, top, width, height;
};

double scale_of(const std::shared_ptr<platform::Window>& w) {
  if (!w) return 1.0;
  auto s = w->scale_factor();
  return s ? *s : 1.0;
}

Answer run(App& app, const CaptureRecognizer& recognize, const OverlayGeometry& overlay,
           const std::optional<Zone>& zone, const std::string& mode) {
  // Where the zone is cut from the overlay's picture, that picture.
  auto frame = take_overlay_frame(app, kOverlay);
  auto window = QARN_TRY(ensure_window(app, kOverlay));
  commands::start_recognition_warmup(app);
  // A zone or screen cut from the chooser's picture needs no new one: ours
  // only go out of the way. With a compositor the pause below is the wait.
  auto* desktop = app.platform().screen;
  step_aside(app, own_picture_windows(app), !frame && desktop && !desktop->has_compositor());

  // From here every failure brings the overlay back, so that its page can
  // show the error instead of leaving the user with no window at all.
  auto failed = [&](std::unexpected<Failure> error) -> Answer {
    flow::show_and_focus(window);
    return error;
  };
  auto screen = flow::screen(app);
  if (!screen) return failed(fail(screen.error()));
  if (!frame) {
    flush_compositor(**screen);
    flow::sleep(app, kCompositorPause);
  }

  auto displays = (*screen)->list_displays();
  if (!displays) return failed(fail(displays.error()));
  if (displays->empty()) return failed(fail("No screen found"));
  // The overlay opened on the display the user works on; the window in front
  // is captured wherever it is, and the overlay comes back over it.
  const std::size_t on = display_holding(*displays, overlay).value_or(0);
  // An overlay over every display (which one the user works on could not
  // be known) reads its zone, the window in front or the screen from the
  // picture of them all.
  const bool over_all = frame && covers_every_display(*displays, frame->display);
  const auto& d = over_all ? frame->display : (*displays)[zone ? on : display_for_mode(**screen, mode, *displays, on)];

  platform::ScreenRect rect;
  if (zone) {
    const std::int64_t left = std::max<std::int64_t>(zone->left, d.x), top = std::max<std::int64_t>(zone->top, d.y);
    const std::int64_t right = std::min<std::int64_t>(zone->left + zone->width, std::int64_t{d.x} + d.width);
    const std::int64_t bottom = std::min<std::int64_t>(zone->top + zone->height, std::int64_t{d.y} + d.height);
    if (right - left <= 0 || bottom - top <= 0) {
      flow::error_line("[screen-capture] zone rect empty after clamp \u2014 falling back to full screen");
      rect = {d.x, d.y, saturate_i32(d.width), saturate_i32(d.height)};
    } else {
      rect = {saturate_i32(left), saturate_i32(top), saturate_i32(right - left), saturate_i32(bottom - top)};
    }
  } else {
    rect = capture_rect_for_mode(**screen, mode, d, [](const std::string& l) { flow::error_line(l); });
  }
  flow::debug_line(fmt::format("DEBUG: Screen translate capture rect={}x{}@{},{} (screen {}x{}@{},{})", rect.width,
                               rect.height, rect.x, rect.y, d.width, d.height, d.x, d.y));

  const std::int32_t off_x = saturate_i32(std::int64_t{rect.x} - d.x), off_y = saturate_i32(std::int64_t{rect.y} - d.y);
  // What the chooser showed is what is read. Where the overlay shows a
  // picture of the display around the captured one (without a compositor,
  // or from the chooser's), both are of one capture, so that nothing that
  // moved meanwhile shows twice.
  const bool from_frame = frame && frame->display == d;
  const bool backdrop = from_frame || !(*screen)->has_compositor();
  auto captured = [&]() -> Result<CapturedImage> {
    if (from_frame) return *frame->pixels;
    if (!backdrop)
      return platform::capture_display_area(**screen, d, off_x, off_y, static_cast<std::uint32_t>(rect.width),
                                            static_cast<std::uint32_t>(rect.height));
    return platform::capture_display_area(**screen, d, 0, 0, d.width, d.height);
  }();
  if (!captured) return failed(fail(captured.error()));
  if (!pixels_complete(*captured)) return failed(fail("Failed to bridge capture pixels"));
  // The boxes are laid in the display's pixels, whatever scale the desktop
  // drew the picture at.
  if (backdrop) captured = platform::fit_to_display(std::move(*captured), d);
  if (!captured) return failed(fail(captured.error()));
  if (backdrop) {
    if (std::int64_t{off_x} + rect.width > captured->width || std::int64_t{off_y} + rect.height > captured->height)
      return failed(fail("Failed to bridge capture pixels"));
    // rect lies inside d, which the picture covers whole.
    CapturedImage area = crop(*captured, static_cast<std::uint32_t>(off_x), static_cast<std::uint32_t>(off_y),
                              static_cast<std::uint32_t>(rect.width), static_cast<std::uint32_t>(rect.height));
    keep_overlay_backdrop(app, kOverlay, std::move(*captured));
    *captured = std::move(area);
  }

  const double scale = scale_of(flow::find_window(app, kOverlay));
  const CaptureRect capture_rect{static_cast<float>(off_x), static_cast<float>(off_y), captured->width,
                                 captured->height};
  auto jpeg = encode_jpeg_data_url(*captured);
  if (!jpeg) return failed(fail(jpeg.error()));
  (void)emit_event(app, "screen-translate-start",
                   screen_translate_start_payload(scale, std::move(*jpeg), capture_rect));
  // The overlay comes back on the event-loop thread while recognition starts:
  // waiting there for the show and the focus held recognition back by a
  // tenth of a second and more.
  if (auto w = flow::find_window(app, kOverlay)) {
    (void)app.scheduler().post([w, d] {
      place_overlay(*w, d);
      flow::show_and_focus(w);
    });
  }

  auto lang = get_ocr_source_lang(app);
  run_screen_translate_ocr_with(
      app, std::move(*captured), lang ? *lang : std::string("Auto"), capture_rect.x, capture_rect.y,
      [&app, &recognize](std::shared_ptr<const CapturedImage> img) { return recognize(app, std::move(img)); });
  return Json(nullptr);
}

}  // namespace

Answer process_screen_translate_zone(App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height) {
  return process_screen_translate_zone_with(app, run_ocr_blocking, x, y, width, height);
}

Answer process_screen_translate_zone_with(App& app, const CaptureRecognizer& recognize, std::int32_t x, std::int32_t y,
                                          std::uint32_t width, std::uint32_t height) {
  const OverlayGeometry overlay = overlay_geometry(flow::find_window(app, kOverlay).get());
  const double s = overlay.scale;
  // The zone's pixels start at the overlay's own origin.
  const std::int64_t ox = overlay.origin ? overlay.origin->x : 0, oy = overlay.origin ? overlay.origin->y : 0;
  const Zone zone{ox + physical_i32(x, s), oy + physical_i32(y, s), physical_u32(width, s), physical_u32(height, s)};
  return run(app, recognize, overlay, zone, {});
}

Answer process_screen_translate(App& app) { return process_screen_translate_with(app, run_ocr_blocking); }

Answer process_screen_translate_with(App& app, const CaptureRecognizer& recognize) {
  const OverlayGeometry overlay = overlay_geometry(flow::find_window(app, kOverlay).get());
  auto mode = get_screen_capture_mode(app);
  return run(app, recognize, overlay, std::nullopt, mode ? *mode : std::string("active-window"));
}

}  // namespace qarn
