#pragma once
// The screen on a Wayland session. XWayland keeps the displays, the
// pointer, the work area and the window in front (the program's windows are
// X11 windows), but refuses to read the root window, so pictures come from
// the desktop's Screenshot portal: one non-interactive request per capture,
// the picture read from the file the answer names (and only that file),
// which is removed once read, then cut to the rectangle asked for (in the
// X11 screen's pixels) in the picture's own pixels: a scale-2 output gives
// twice X11's logical size. Every capture is
// a request, so overlays always show a frozen picture of the screen and cut
// their snipes from it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "platform/capture.hpp"
#include "platform/wayland/focused_output.hpp"
#include "platform/wayland/xwayland_windows.hpp"
#include "util/result.hpp"

namespace qarn::platform::wayland {

// How long a request may take: the portal answers in well under a second.
inline constexpr std::chrono::milliseconds kScreenshotLimit{5000};

// How long a desktop that asks the user (its permission question, its own
// screenshot dialog) is waited for once it has taken the request.
inline constexpr std::chrono::milliseconds kAskLimit{60000};

// A picture the portal answered, read from its file and the file removed.
// `limit` bounds a portal that does not answer at all; where the desktop
// has not yet been asked for pictures by us (it may ask the user), its
// answer is waited for up to kAskLimit. A request it cancels or refuses
// is made once more with its own dialog, unless it remembers a refusal
// (then the user answered, and the text says how to be asked again). The
// text of every failure says what the user can do.
Result<CapturedImage> portal_screenshot(const char* bus_address = nullptr,
                                        std::chrono::milliseconds limit = kScreenshotLimit);

// What the desktop's permission store remembers of our pictures of the
// screen (GNOME asks once and keeps the answer).
enum class Remembered { NoStore, Nothing, Allowed, Refused };
Remembered remembered_screenshots(GDBusConnection* bus);

inline constexpr const char* kRememberedRefusalText =
    "The desktop remembers that Qarn may not take pictures of the screen. To be asked again, run: gdbus call "
    "--session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
    "/org/freedesktop/impl/portal/PermissionStore --method "
    "org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot ''";

// The RGBA pixels of an answered file: a regular file of ours on a disk
// (not a link, not empty), decoded in memory, and removed once it decoded.
Result<CapturedImage> take_answered_picture(const std::filesystem::path& file);

// A picture of the screen as the colours of a grid of its points (every
// kSampleStep-th screen pixel of `span`, the picture's pixels under each
// taken as one whatever the desktop's scale): enough to tell what it
// shows, and small enough to keep.
inline constexpr std::int32_t kSampleStep = 6;
struct PictureSamples {
  ScreenRect span;
  std::int64_t cols = 0, rows = 0;
  std::vector<std::uint8_t> rgb;
};
PictureSamples samples_of(const CapturedImage& picture, const ScreenRect& span);

// Whether the picture still shows what one of ours showed: nearly all of
// its telling points (its edges aside, where the desktop draws a border)
// are what it showed. A point is telling where ours showed something else
// than `before`, the picture taken when ours were last out of the way: an
// overlay shows that picture, and only what it adds to it tells it apart.
bool picture_still_shows(const PictureSamples& now, const ShownPixels& shown, const PictureSamples* before);

// How long ours may take to leave the desktop's frame: each try is a
// request of its own, which a busy machine slows down.
inline constexpr std::chrono::milliseconds kLeaveFrameLimit{4000};

class PortalScreenService : public ScreenService {
 public:
  using ShownReader = std::function<std::vector<ShownPixels>(const std::vector<ScreenRect>&)>;
  using OutputFinder = std::function<std::optional<FocusedOutput>()>;
  // x11 answers everything but the pixels; `ours` reads what our windows
  // show before they go; `focused` asks the compositor for the output the
  // user works on.
  PortalScreenService(std::unique_ptr<ScreenService> x11, std::string bus_address = {},
                      std::chrono::milliseconds limit = kScreenshotLimit, ShownReader ours = own_windows_shown,
                      OutputFinder focused = compositor_focused_output);

  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedImage> capture_rect(const ScreenRect& rect) override;
  Result<ScreenRect> work_area() override;
  Result<std::optional<ScreenRect>> active_window_frame() override;
  // Where XWayland sees the pointer over an X11 window; over a Wayland
  // window, the middle of the output the compositor says has the focus;
  // nothing where it says none.
  Result<std::optional<ScreenPoint>> working_point() override;
  // working_point, else the place XWayland saw the pointer last.
  Result<ScreenPoint> pointer_position() override;
  Result<std::optional<ScreenPoint>> pointer_over_window() override { return x11_->pointer_over_window(); }
  void flush_compositor() override;
  // Takes pictures until none shows what ours showed where they were (at
  // most kLeaveFrameLimit or at_most, the longer); the last one serves
  // the capture that comes next.
  void redraw_after(const std::function<void()>& take_off, const std::vector<ScreenRect>& uncovered,
                    std::chrono::milliseconds at_most) override;
  // The compositor may draw nothing behind a full-screen window: overlays
  // show their picture.
  bool has_compositor() override { return false; }
  bool cuts_from_overlay_picture() override { return true; }

 private:
  Result<CapturedImage> picture(const ScreenRect& span, std::chrono::milliseconds limit);

  std::unique_ptr<ScreenService> x11_;
  std::string bus_address_;
  std::chrono::milliseconds limit_;
  ShownReader ours_;
  OutputFinder focused_;
  // The last picture taken, as samples.
  std::optional<PictureSamples> last_;
  // The picture that showed ours gone, for the capture right after.
  struct Fresh {
    CapturedImage picture;
    ScreenRect span;
    std::chrono::steady_clock::time_point taken;
  };
  std::mutex mutex_;
  std::optional<Fresh> fresh_;
};

}  // namespace qarn::platform::wayland
