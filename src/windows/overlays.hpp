#pragma once
// What the core does around the two full-screen overlays (`sniper`,
// `screen-translate`). The display is captured just before an overlay
// opens and its page shows that picture behind everything, fetched from our
// own page scheme: without a compositing manager a transparent window is
// black, and with one the screen goes on changing under the overlay while
// the user frames what it showed. A snipe or zone is cut from that picture.
// And an overlay whose page has not drawn its view a few seconds after
// opening is closed, so a page that failed never leaves a window over the
// whole screen that nothing can close.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/window_labels.hpp"
#include "platform/capture.hpp"
#include "platform/webview.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

// Request paths of the pictures: the prefix, then the overlay's label (a
// query after it is ignored; the page adds one so each opening is fetched
// anew).
inline constexpr std::string_view kBackdropPathPrefix = "/__overlay-backdrop/";
inline constexpr int kOverlayAnswerMs = 5000;
// How long a probe of the page may take before the page counts as hung.
inline constexpr int kOverlayProbeWaitMs = 2000;
// A page that answers but has not drawn its view yet is still loading, as
// on a busy machine: it is asked again after this long, and is given up on
// only this long after the overlay opened.
inline constexpr int kOverlayReprobeMs = 1000;
inline constexpr int kOverlayLoadingMostMs = 30'000;

// How long a request for a picture still being encoded waits for it.
inline constexpr int kBackdropWaitMs = 2000;

// Managed state: the latest picture of each overlay, as JPEG bytes once
// encoded (null: none could be made).
struct OverlayBackdrops {
  using Picture = std::shared_ptr<const std::vector<std::uint8_t>>;
  std::mutex mutex;
  std::map<std::string, std::shared_future<Picture>, std::less<>> pictures;
  // The overlay's picture: its pixels and the display it shows, until the
  // overlay cuts its snipe or zone from them or drops them.
  struct Frame {
    platform::ScreenDisplay display;
    std::shared_ptr<const platform::CapturedImage> pixels;
  };
  std::map<std::string, Frame, std::less<>> frames;
};

// Our windows that the picture a snipe or a screen translation works on
// must not hold, in the order they are hidden.
inline constexpr std::string_view kOwnPictureWindows[] = {labels::kMain, labels::kSniper, labels::kSettings,
                                                          labels::kHistory, labels::kScreenTranslate};

// Hides the windows. for_picture: the picture taken next must show the
// screen as the user left it, not ours. It returns once what they covered
// has been drawn again, by the windows under them or by the compositor (at
// most kRedrawWaitMs; a program that draws late would otherwise leave a
// ghost of ours in the picture).
inline constexpr int kRedrawWaitMs = 1000;
// Where the picture is a request to the desktop, the pause that lets it
// compose a frame without ours.
inline constexpr int kComposedWaitMs = 150;
void step_aside(App& app, const std::vector<std::shared_ptr<platform::Window>>& windows, bool for_picture = true);

// Our windows of kOwnPictureWindows that exist, but `keep`.
std::vector<std::shared_ptr<platform::Window>> own_picture_windows(App& app, std::string_view keep = {});

// The display an overlay opens on: the one the user works on, which holds
// the pointer; the first when the pointer is on none or cannot be asked.
// Where the desktop cannot tell which one the user works on, the box
// around them all. Nothing without a screen or displays.
std::optional<platform::ScreenDisplay> overlay_display(App& app);

// The display that holds the pointer (or where it was last seen); the
// first when it is on none. Nothing without a screen or displays.
std::optional<platform::ScreenDisplay> pointer_display(App& app);

// Puts a full-screen overlay over the display; call before it is shown.
void place_overlay(platform::Window& window, const platform::ScreenDisplay& display);

// Captures the display that the overlay will cover and keeps it as the
// overlay's picture, and its pixels for the snipe or zone (see
// take_overlay_frame); without a display, forgets any picture. Call before
// the overlay is shown, with ours out of the way. A failed capture leaves
// no picture (the overlay is then black without a compositor, and the
// snipe is captured from the screen), is logged and answered. The picture
// is also given back, for the overlay window to show from the moment it
// maps (nullptr: none).
Result<std::shared_ptr<const platform::CapturedImage>> prepare_overlay_backdrop(
    App& app, std::string_view label, const std::optional<platform::ScreenDisplay>& display);

// The picture the overlay opened with, which its snipe or zone is cut
// from; taken, so a second call finds none. Nothing when it took none.
std::optional<OverlayBackdrops::Frame> take_overlay_frame(App& app, std::string_view label);

// Lets go of the overlay's picture pixels (its window is gone).
void drop_overlay_frame(App& app, std::string_view label);

// Keeps a picture of the whole display the overlay covers as its backdrop:
// the screen translation hands over the capture it recognises, so that
// what shows around its picture is of the same moment. It is encoded on
// the blocking pool beside recognition; a request that comes first waits
// for it. The overlay window, when there is one, shows it under its page.
void keep_overlay_backdrop(App& app, std::string_view label, platform::CapturedImage display_picture);

// A closed overlay's picture goes with it.
void forget_overlay_backdrop(App& app, std::string_view label);

// The label named by a backdrop request path; nothing for any other path.
std::optional<std::string> backdrop_label(std::string_view path);

// The picture for a request path: nothing when the path is not a backdrop
// path (the page server takes it), an error when the overlay has none.
std::optional<Result<platform::ServedPage>> serve_overlay_backdrop(App& app, std::string_view path);

// After kOverlayAnswerMs, asks the overlay's page whether its view is up;
// when it does not answer within kOverlayProbeWaitMs, or still says no
// kOverlayLoadingMostMs after the opening, the overlay is destroyed (which
// brings the shortcuts back). Nothing happens when the window was closed or
// replaced meanwhile.
void watch_overlay_page(App& app, std::string_view label);

}  // namespace qarn
