// The snipe: the overlay goes, its rectangle is captured and recognised,
// optionally refined by the hosted backend, and `main` receives the text.
#include <fmt/format.h>

#include "ai/supabase_proxy.hpp"
#include "core/window_labels.hpp"
#include "ocr/capture.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "ocr/flows/flow_support.hpp"
#include "store/machine_id.hpp"
#include "store/settings.hpp"
#include "windows/overlays.hpp"

namespace qarn {

namespace {

constexpr auto kOverlayGone = std::chrono::milliseconds(150);

// The backend's reading of the picture replaces the local text when it
// gives one; every failure keeps the local text.
void refine(App& app, const CapturedImage& image, OcrResult& result) {
  auto session = load_backend_session(app);
  if (!session) return;
  auto png = encode_png(image);
  if (!png) return;
  auto client =
      new_backend_proxy_client(app, session->base_url, session->public_key, session->session_token, device_id(), "PRO");
  Json body = Json::object();
  body["action"] = "ocr";
  body["text"] = "";
  body["image_base64"] = base64_encode(*png);
  body["modelId"] = client->model_id();
  body["isJson"] = false;
  auto refined = send_proxy_request(*client, std::move(body));
  if (!refined) {
    flow::error_line("[ocr-cloud] refinement failed, keeping local text: " + refined.error().text);
  } else if (!refined->empty()) {
    result.full_text = std::move(*refined);
    result.failed = false;
  }
}

// `main` comes up on the display the user sniped on: centred there unless
// it already lies on it (it was left, or put, elsewhere).
void bring_main_to(const std::shared_ptr<platform::Window>& main, const platform::ScreenDisplay& d) {
  auto at = main->outer_position();
  if (at && platform::display_holds(d, at->x, at->y)) return;
  auto size = main->outer_size();
  if (!size) return;
  auto margin = [](std::uint32_t room, std::uint32_t used) {
    return static_cast<std::int32_t>(room > used ? (room - used) / 2 : 0);
  };
  (void)main->set_position({saturate_i32(std::int64_t{d.x} + margin(d.width, size->width)),
                            saturate_i32(std::int64_t{d.y} + margin(d.height, size->height))});
}

void deliver(App& app, const OcrResult& result, const platform::ScreenDisplay* sniped_on = nullptr) {
  auto main = flow::find_window(app, labels::kMain);
  if (!main) return;
  if (sniped_on) bring_main_to(main, *sniped_on);
  flow::show_and_focus(main);
  (void)emit_event(app, "ocr-result", ocr_result_json(result));
}

// The overlay is gone: without this the user would be left with nothing on
// screen. `main` comes up with the failure as its recognition error.
Answer failed(App& app, double scale, std::unexpected<Failure> error) {
  OcrResult r;
  r.full_text = "OCR Error: " + error.error().text;
  r.scale_factor = scale;
  r.failed = true;
  deliver(app, r);
  return error;
}

}  // namespace

Answer process_snipe(App& app, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  return process_snipe_with(app, run_ocr_blocking, x, y, width, height);
}

Answer process_snipe_with(App& app, const CaptureRecognizer& recognize, std::int32_t x, std::int32_t y,
                          std::uint32_t width, std::uint32_t height) {
  // Where the overlay was and how it scales, read before it goes.
  OverlayGeometry overlay;
  // Where the snipe is cut from the overlay's picture, taken before the
  // overlay goes (which lets go of it).
  auto frame = take_overlay_frame(app, labels::kSniper);
  if (auto sniper = flow::find_window(app, labels::kSniper)) {
    overlay = overlay_geometry(sniper.get());
    (void)sniper->destroy();
  }
  const double scale = overlay.scale;
  if (!frame) flow::sleep(app, kOverlayGone);

  const std::int32_t rx = physical_i32(x, scale), ry = physical_i32(y, scale);
  const std::uint32_t pw = physical_u32(width, scale), ph = physical_u32(height, scale);
  // The page's pixels start at the overlay's own origin, not the screen's.
  const std::int32_t px = overlay.origin ? saturate_i32(std::int64_t{overlay.origin->x} + rx) : rx;
  const std::int32_t py = overlay.origin ? saturate_i32(std::int64_t{overlay.origin->y} + ry) : ry;
  flow::debug_line(fmt::format("DEBUG: Sniper Capture - Logical: {}x{}@{},{} Physical: {}x{}@{},{}", width, height, x,
                               y, pw, ph, px, py));

  auto screen = flow::screen(app);
  if (!screen) return failed(app, scale, fail(screen.error()));
  auto displays = (*screen)->list_displays();
  if (!displays) return failed(app, scale, fail(displays.error()));
  if (displays->empty()) return failed(app, scale, fail("No screen found"));
  // An overlay over every display is cut as one; main comes up on the
  // display that holds most of the snipe.
  const bool over_all = frame && covers_every_display(*displays, frame->display);
  const platform::ScreenRect framed{px, py, saturate_i32(pw), saturate_i32(ph)};
  const auto& d =
      over_all ? frame->display
               : (*displays)[display_holding(*displays, overlay).value_or(platform::display_at(*displays, px, py))];
  const auto& sniped_on =
      over_all ? (*displays)[display_overlapping(*displays, framed).value_or(platform::display_at(*displays, px, py))]
               : d;

  const std::int32_t dx = saturate_i32(std::int64_t{px} - d.x), dy = saturate_i32(std::int64_t{py} - d.y);
  // Taken with room around it, so that letters a tight drag cut are read whole.
  auto captured = capture_with_cut_ink(
      d, dx, dy, pw, ph, [&](std::int32_t ax, std::int32_t ay, std::uint32_t aw, std::uint32_t ah) {
        return frame && frame->display == d ? platform::cut_display_area(*frame->pixels, d, ax, ay, aw, ah)
                                            : platform::capture_display_area(**screen, d, ax, ay, aw, ah);
      });
  if (!captured) return failed(app, scale, fail(captured.error()));
  if (!pixels_complete(*captured)) return failed(app, scale, fail("Failed to bridge capture pixels"));
  auto image = std::make_shared<const CapturedImage>(std::move(*captured));

  OcrResult result;
  if (auto segments = recognize(app, image)) {
    result = build_ocr_result(std::move(*segments), scale);
  } else {
    result.full_text = "OCR Error: " + segments.error().text;
    result.scale_factor = scale;
    result.failed = true;
  }
  if (auto precise = get_ocr_high_precision(app); precise && *precise) refine(app, *image, result);
  deliver(app, result, &sniped_on);
  return Json(nullptr);
}

}  // namespace qarn
