// The Wayland session's pieces: which session it is, and the portal
// requests for pictures and shortcuts against a stand-in for the desktop's
// portal (portal_double.py) on a private session bus of its own, speaking
// the documented methods and signals (this Debian's portal offers
// GlobalShortcuts only with its KDE back end).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/capture.hpp"
#include "platform/session.hpp"
#include "platform/wayland/portal_screen.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "support/portal_double.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;
using testing::have_double;
using testing::PortalDouble;
using testing::ScratchDir;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used straight in a
// test's body. Inside a helper function it would leave only the helper and the test would run on
// without its portal.
#define NEED_DOUBLE() \
  if (!have_double()) GTEST_SKIP() << "needs dbus-daemon, python3-dbus and python3-gi (scripts/setup.sh --test)"

// A PNG whose pixel (x, y) has red x % 256, green y % 256, blue 9.
void write_png(const fs::path& file, int w, int h) {
  // No alpha channel here, so a pixel is three bytes; gradient below makes the same colours with
  // four.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  // Rows may be padded past w * 3 bytes, so each row is found by the rowstride. Counting pixels
  // alone would shear the picture at widths whose rows need padding.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guint8* p = px + y * stride + x * 3;
      // The colour tells the place: up to 256 pixels each way no two pixels are alike, so a test
      // can read from one pixel which column and row it was cut from. The pictures here stay below
      // that size.
      p[0] = static_cast<guint8>(x % 256);
      p[1] = static_cast<guint8>(y % 256);
      p[2] = 9;
    }
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

// XWayland's screen: what the X11 side says about displays.
struct Displays : ScreenService {
  explicit Displays(std::vector<ScreenDisplay> d = {{"HEADLESS-1", 0, 0, 32, 16}}) : displays(std::move(d)) {}
  Result<std::vector<ScreenDisplay>> list_displays() override { return displays; }
  // X11's own capture fails on purpose: a picture that a test gets through a service built on this
  // can only have come from the portal.
  Result<CapturedImage> capture_rect(const ScreenRect&) override { return fail("XGetImage: BadMatch"); }
  Result<ScreenRect> work_area() override { return fail("none"); }
  Result<std::optional<ScreenRect>> active_window_frame() override { return std::nullopt; }
  Result<ScreenPoint> pointer_position() override { return ScreenPoint{}; }
  void flush_compositor() override {}
  std::vector<ScreenDisplay> displays;
};

// The pixel write_png makes at (x, y), then a rectangle of it painted one
// colour: what a picture looks like with a window of ours over it.
CapturedImage gradient(std::uint32_t w, std::uint32_t h) {
  // Four bytes a pixel with alpha 255, row after row without padding. That is the layout paint and
  // save_png count on, and the one a PNG from write_png has once it is read back.
  CapturedImage img{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.rgba.insert(img.rgba.end(), {std::uint8_t(x % 256), std::uint8_t(y % 256), 9, 255});
  return img;
}
// The right and bottom edges are exclusive and nothing is clipped, so the rectangle must lie
// wholly inside the image. Only red, green and blue are written, three bytes of each four, and the
// alpha of 255 stays as gradient set it.
void paint(CapturedImage& img, const ScreenRect& r, std::array<std::uint8_t, 3> rgb) {
  for (std::int32_t y = r.y; y < r.y + r.height; ++y)
    for (std::int32_t x = r.x; x < r.x + r.width; ++x)
      std::copy(rgb.begin(), rgb.end(), img.rgba.begin() + (static_cast<std::size_t>(y) * img.width + x) * 4);
}
void save_png(const CapturedImage& img, const fs::path& file) {
  // The pixbuf borrows the image's bytes instead of copying them, and with no destroy function it
  // will not free them. The image has to outlive the pixbuf, which it does as both end with this
  // call. The row length is exactly width * 4, as gradient packs it.
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                               static_cast<int>(img.height), static_cast<int>(img.width * 4), nullptr, nullptr);
  ASSERT_TRUE(gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

// A display name that is not empty decides for Wayland even when the session type says x11. An
// empty name counts as unset, and then only the type "wayland" makes it a Wayland session; "tty"
// or no type at all is X11.
TEST(Session, AWaylandSessionIsToldFromAnX11One) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    SessionKind kind;
  } cases[] = {
      {"wayland-1", nullptr, SessionKind::Wayland}, {nullptr, "wayland", SessionKind::Wayland},
      {"wayland-0", "x11", SessionKind::Wayland},   {"", "x11", SessionKind::X11},
      {nullptr, nullptr, SessionKind::X11},         {"", "tty", SessionKind::X11},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_kind(c.wayland_display, c.session_type), c.kind)
        << (c.wayland_display ? c.wayland_display : "unset") << " / " << (c.session_type ? c.session_type : "unset");
}

TEST(CutFromPicture, TheRectangleComesInTheScreensPixelsWhateverTheDesktopsScale) {
  // A picture at twice the screen's pixels: each screen pixel is the mean of four.
  CapturedImage twice{4, 2, {}};
  // Red is ten times the column and green a hundred times the row, so a mean over the wrong pixels
  // gives other numbers. Alpha is 0 to show that the cut sets it to 255 itself.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      twice.rgba.insert(twice.rgba.end(), {std::uint8_t(x * 10), std::uint8_t(y * 100), 0, 0});
  // The picture's 4x2 pixels cover a 2x1 screen that begins at (100, 100), so the scale is 2.
  // Screen pixel (101, 100) is one to the right of that corner: picture columns 2 and 3, rows 0
  // and 1. Red is (20 + 30) / 2 = 25 and green (0 + 100) / 2 = 50.
  auto half = cut_from_picture(twice, {100, 100, 2, 1}, {101, 100, 1, 1});
  ASSERT_TRUE(half) << half.error().text;
  EXPECT_EQ(half->width, 1u);
  EXPECT_EQ(half->rgba, (std::vector<std::uint8_t>{25, 50, 0, 255}));
  // At the screen's own pixels: an exact copy of the rectangle.
  CapturedImage same{3, 1, {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0}};
  auto one = cut_from_picture(same, {0, 0, 3, 1}, {1, 0, 2, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rgba, (std::vector<std::uint8_t>{2, 2, 2, 255, 3, 3, 3, 255}));
  // The first reaches column 4 of a screen 3 wide, the second starts left of it, the third has no
  // width. Each is refused whole, not trimmed to the part that fits.
  for (ScreenRect outside : {ScreenRect{2, 0, 2, 1}, ScreenRect{-1, 0, 1, 1}, ScreenRect{0, 0, 0, 1}})
    EXPECT_EQ(cut_from_picture(same, {0, 0, 3, 1}, outside).error().text, "Area size is invalid");
}

TEST(PortalScreenshot, ThePictureIsReadFromTheAnsweredFileWhichIsThenGone) {
  NEED_DOUBLE();
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directories.
  const fs::path dir = fs::temp_directory_path() / ("qarn-portal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path shot = dir / "out.png";
  write_png(shot, 64, 32);
  ::chmod(shot.c_str(), 0644);  // as the desktop's portal leaves it: readable by all
  PortalDouble portal({"--screenshot", shot.string()});
  ASSERT_FALSE(portal.address().empty());
  auto picture = wayland::portal_screenshot(portal.address().c_str(), 3000ms);
  ASSERT_TRUE(picture) << picture.error().text;
  EXPECT_EQ(portal.line_starting("screenshot"), "screenshot interactive=0");
  EXPECT_EQ(picture->width, 64u);
  EXPECT_EQ(picture->height, 32u);
  // Byte offset of pixel (7, 5) in rows of 64 pixels: (5 * 64 + 7) * 4 = 1308. By write_png's rule
  // it must read 7, 5, 9, with alpha added by the reading.
  const std::size_t at = (5u * 64 + 7) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(picture->rgba.begin() + at, picture->rgba.begin() + at + 4),
            (std::vector<std::uint8_t>{7, 5, 9, 255}));
  EXPECT_FALSE(fs::exists(shot)) << "a picture of the screen never stays behind";

  // Nothing is read where the answer names a link (and the link stays).
  write_png(dir / "real.png", 8, 8);
  // The link takes the very name the portal answers with, which is free only because the first
  // request removed its file. The same double then answers the second request with that path
  // again.
  fs::create_symlink(dir / "real.png", shot);
  auto linked = wayland::portal_screenshot(portal.address().c_str(), 3000ms);
  EXPECT_FALSE(linked);
  // is_symlink looks at the link itself; exists would follow it and tell about real.png instead.
  EXPECT_TRUE(fs::is_symlink(shot));
  fs::remove_all(dir);
}

TEST(PortalScreenshot, AbsentRefusedOrSilentPortalsEachSayWhy) {
  NEED_DOUBLE();
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"none",
       "Screen capture on this Wayland desktop needs its screenshot portal (xdg-desktop-portal), which is not "
       "running"},
      {"refuse", "The desktop refused to take a picture of the screen"},
      {"silent", "The desktop's screenshot portal did not answer within 1 seconds"},
  };
  // A double of its own for each mode, so that no request or answer of one case reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PortalDouble portal({"--screenshot", c.mode});
    ASSERT_FALSE(portal.address().empty());
    // The limit of 1000 ms is also what the silent case's text reports as "1 seconds"; changing
    // one means changing the other.
    auto picture = wayland::portal_screenshot(portal.address().c_str(), 1000ms);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text, c.error);
  }
}

TEST(PortalScreenshot, ADesktopThatAsksTheUserIsWaitedForAndARememberedRefusalSaysWhatToDo) {
  NEED_DOUBLE();
  const ScratchDir dir("portal-ask");
  const fs::path shot = dir.path() / "out.png";
  write_png(shot, 16, 8);
  {
    // Never asked before: the permission question is up for 8 s, past the
    // limit for a portal that does not answer at all.
    PortalDouble asking({"--screenshot", shot.string(), "--permission", "unset", "--answer-after", "8000"});
    // The limit is 3000 ms and the answer comes after 8000 ms, so this succeeds only if the time
    // the user takes over the question is not held against the limit.
    auto picture = wayland::portal_screenshot(asking.address().c_str(), 3000ms);
    ASSERT_TRUE(picture) << picture.error().text;
    EXPECT_EQ(picture->width, 16u);
    EXPECT_FALSE(fs::exists(shot));
  }
  {
    // Refused before, or refused now by the user asked: the desktop's own
    // screenshot dialog is not opened on top of that answer, and the text
    // says how to be asked again.
    for (const char* remembered : {"no", "asks-no"}) {
      SCOPED_TRACE(remembered);
      PortalDouble refused({"--screenshot", "refuse", "--permission", remembered});
      auto picture = wayland::portal_screenshot(refused.address().c_str(), 3000ms);
      ASSERT_FALSE(picture);
      EXPECT_EQ(picture.error().text, wayland::kRememberedRefusalText);
      // Each call of line_starting takes the next matching line from what the double printed. The
      // first gives the one request that was made, and the empty second one shows that no request
      // with interactive=1 came after it.
      EXPECT_EQ(refused.line_starting("screenshot"), "screenshot interactive=0");
      EXPECT_EQ(refused.line_starting("screenshot"), "") << "the desktop's dialog opened after the refusal";
    }
  }
  {
    // Allowed before: nothing is asked, so a silent desktop is a stalled one.
    PortalDouble stalled({"--screenshot", "silent", "--permission", "yes"});
    auto picture = wayland::portal_screenshot(stalled.address().c_str(), 1000ms);
    ASSERT_FALSE(picture);
    // With the permission already given there is no question to wait out, so the plain limit of
    // 1000 ms applies, unlike in the asking case above.
    EXPECT_EQ(picture.error().text, "The desktop's screenshot portal did not answer within 1 seconds");
  }
}

TEST(PortalScreenshot, ACancelledRequestIsAskedOnceMoreWithTheDesktopsDialog) {
  NEED_DOUBLE();
  // A desktop that will not take it without asking (as KDE's answered
  // "cancelled" to every such request).
  PortalDouble portal({"--screenshot", "refuse"});
  // This double is started without a remembered permission, and that is what allows the second
  // try. With "no" or "asks-no" in the test above, the same refusal ends the matter after one
  // request.
  auto picture = wayland::portal_screenshot(portal.address().c_str(), 3000ms);
  EXPECT_FALSE(picture);
  EXPECT_EQ(portal.line_starting("screenshot"), "screenshot interactive=0");
  // The order matters as well as the number: the quiet request comes first, and the dialog is
  // opened only after that one was turned down.
  EXPECT_EQ(portal.line_starting("screenshot"), "screenshot interactive=1") << "asked once more, with the dialog";
  EXPECT_EQ(portal.line_starting("screenshot"), "") << "only once";
}

TEST(PortalScreenshot, ALateAnswersPictureIsStillRemoved) {
  NEED_DOUBLE();
  const ScratchDir dir("portal-late");
  const fs::path shot = dir.path() / "out.png";
  write_png(shot, 16, 8);
  ::chmod(shot.c_str(), 0644);
  // The answer comes 1500 ms after the request, a full second after the caller below has given up
  // at 500 ms, so the file is named to a request whose caller has already returned.
  PortalDouble portal({"--screenshot", shot.string(), "--answer-after", "1500"});
  auto picture = wayland::portal_screenshot(portal.address().c_str(), 500ms);
  ASSERT_FALSE(picture);
  // The limit of 500 ms is told as "1 seconds", the same words as for 1000 ms, not as 0.
  EXPECT_EQ(picture.error().text, "The desktop's screenshot portal did not answer within 1 seconds");
  // The double's own line shows that the late answer was really sent. Without it a file left
  // behind could just mean that nobody had been told of it.
  EXPECT_FALSE(portal.line_starting("answered").empty());
  bool gone = false;
  // The removal happens after portal_screenshot has returned, so it has to be polled for: up to
  // 1500 looks 20 ms apart, about 30 s on a slow machine, ending at the first look that finds the
  // file gone.
  for (int i = 0; i < 1500 && !gone; ++i) {
    gone = !fs::exists(shot);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the late answer's picture stayed behind";
}

TEST(PortalScreenshot, OnlyWhatIsReadAsAPictureIsRemovedAndKernelFilesAreNotRead) {
  NEED_DOUBLE();
  const ScratchDir dir("portal-forged");
  const fs::path notes = dir.path() / "notes.txt";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // double names the file.
  std::ofstream(notes) << "a file of ours that is not a picture\n";
  const fs::path empty = dir.path() / "empty.png";
  std::ofstream{empty};
  // Files under /proc report a size of zero although reading them gives bytes, so environ is
  // turned down with the same words as the truly empty file. The answer may be a plain path or a
  // file URI.
  struct Case {
    std::string answered;
    std::string error;
  } cases[] = {
      {notes.string(), "The screenshot portal's picture could not be read: decode"},
      {empty.string(), "The screenshot portal's picture could not be read: the file is empty"},
      {"file:///proc/self/environ", "The screenshot portal's picture could not be read: the file is empty"},
      // Not ours, or (run as root) not on a disk.
      {"file:///sys/kernel/mm/transparent_hugepage/enabled", "The screenshot portal's picture could not be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered);
    PortalDouble portal({"--screenshot", c.answered});
    auto picture = wayland::portal_screenshot(portal.address().c_str(), 3000ms);
    ASSERT_FALSE(picture);
    // Only the beginning is compared: the decoder may add words of its own after "decode", and the
    // reason for the /sys file depends on whether the test runs as root.
    EXPECT_TRUE(picture.error().text.starts_with(c.error)) << picture.error().text;
  }
  // Removal is tied to a successful decode. A portal's answer that names some other file of the
  // user's must not be enough to delete it.
  EXPECT_TRUE(fs::exists(notes)) << "a file that is not a picture is not removed";
  EXPECT_TRUE(fs::exists(empty));
}

TEST(PortalScreen, CapturesAreCutInThePicturesOwnPixelsAtTheOutputsScale) {
  NEED_DOUBLE();
  const fs::path shot = fs::temp_directory_path() / ("qarn-portal-scaled-" + std::to_string(::getpid()) + ".png");
  // Two outputs side by side on the X11 screen, 32x16 each in its logical
  // pixels; the desktop's picture of both is drawn at scale 2.
  write_png(shot, 128, 32);
  PortalDouble portal({"--screenshot", shot.string()});
  const ScreenDisplay left{"HEADLESS-1", 0, 0, 32, 16}, right{"HEADLESS-2", 32, 0, 32, 16};
  // The X11 side gives only the layout, a span of 64x16. Set against the picture's 128x32 pixels,
  // that yields the scale of 2, as nothing else here states it.
  wayland::PortalScreenService screen(std::make_unique<Displays>(std::vector<ScreenDisplay>{left, right}),
                                      portal.address(), 3000ms, nullptr);
  EXPECT_FALSE(screen.has_compositor()) << "overlays show their picture";
  EXPECT_TRUE(screen.cuts_from_overlay_picture());
  // The place is counted from the display's own corner: (4, 2) on the right output is (36, 2) on
  // the screen and (72, 4) in the picture. The 3x2 area becomes 6x4 of the picture's pixels.
  auto area = capture_display_area(screen, right, 4, 2, 3, 2);
  ASSERT_TRUE(area) << area.error().text;
  EXPECT_EQ(area->width, 6u) << "at the picture's scale, not averaged to X11's logical size";
  EXPECT_EQ(area->height, 4u);
  // The right output's (4, 2) is the picture's (72, 4), and each pixel its own.
  for (auto [x, y] : {std::pair{0u, 0u}, std::pair{1u, 0u}, std::pair{5u, 3u}}) {
    // Rows are 6 pixels wide, the size of the cut at scale 2. The last point tried, (5, 3), is the
    // far corner and must read red 77 and green 7, so a cut that drifts along the way is noticed.
    const std::size_t at = (y * 6 + x) * 4;
    EXPECT_EQ(std::vector<std::uint8_t>(area->rgba.begin() + at, area->rgba.begin() + at + 4),
              (std::vector<std::uint8_t>{std::uint8_t(72 + x), std::uint8_t(4 + y), 9, 255}))
        << x << "," << y;
  }
  EXPECT_FALSE(fs::exists(shot));
  // What an overlay shows of such a picture is the display at its own size.
  CapturedImage twice = gradient(64, 32);
  auto fitted = fit_to_display(twice, left);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(std::pair(fitted->width, fitted->height), std::pair(32u, 16u));
  // A picture that already has the display's size must come through byte for byte; any resampling
  // would blur what the overlay shows.
  auto kept = fit_to_display(gradient(32, 16), left);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rgba, gradient(32, 16).rgba);
}

TEST(PictureStillShows, OursCountAsShownWhereNearlyEveryTellingPointIsWhatTheyShowed) {
  const ScreenRect span{0, 0, 120, 60}, place{12, 6, 60, 36};
  // A window of one colour with a darker bar, as drawn on the X11 screen.
  CapturedImage own = gradient(60, 36);
  paint(own, {0, 0, 60, 36}, {40, 40, 48});
  paint(own, {10, 10, 30, 8}, {230, 230, 230});
  const wayland::ShownPixels ours{place, own};
  CapturedImage under = gradient(120, 60);
  CapturedImage over = under;
  paint(over, place, {40, 40, 48});
  // The bar sits at (10, 10) inside the window and the window at (12, 6) on the screen, so here it
  // is at (22, 16).
  paint(over, {22, 16, 30, 8}, {230, 230, 230});
  // The desktop at scale 2: every screen pixel four of the picture's.
  auto twice = [](const CapturedImage& img) {
    // gradient serves only to get a buffer of the right size; each pixel is overwritten below with
    // the one at half its coordinates.
    CapturedImage out = gradient(img.width * 2, img.height * 2);
    for (std::uint32_t y = 0; y < out.height; ++y)
      for (std::uint32_t x = 0; x < out.width; ++x)
        std::copy_n(img.rgba.begin() + (std::size_t{y / 2} * img.width + x / 2) * 4, 4,
                    out.rgba.begin() + (std::size_t{y} * out.width + x) * 4);
    return out;
  };
  // An overlay showing the picture taken before it, with a panel of its own.
  CapturedImage overlay = under;
  // The panel is 50x24 of 120x60 pixels, a sixth of the overlay. Elsewhere the overlay equals the
  // desktop under it, so most points would match whether it is up or gone, and only those in the
  // panel can tell.
  paint(overlay, {60, 30, 50, 24}, {10, 20, 60});
  CapturedImage with_overlay = overlay;
  const wayland::ShownPixels overlay_shown{span, overlay};
  // Samples of the desktop before ours went up. They let points that ours did not change be left
  // out, which the overlay cases need. Where that leaves no point at all, as with adds_nothing,
  // the answer is "not shown", so that nobody waits for a change that cannot be seen.
  const auto before = wayland::samples_of(under, span);
  const CapturedImage over2 = twice(over), under2 = twice(under);
  const wayland::ShownPixels adds_nothing{span, under};
  struct Case {
    const char* what;
    const CapturedImage& picture;
    const wayland::ShownPixels& shown;
    const wayland::PictureSamples* before;
    bool still;
  } cases[] = {
      {"ours in the picture", over, ours, nullptr, true},
      {"ours gone", under, ours, nullptr, false},
      {"ours in a picture at scale 2", over2, ours, nullptr, true},
      {"ours gone at scale 2", under2, ours, nullptr, false},
      {"ours gone, the one before known", under, ours, &before, false},
      {"an overlay on its own picture, still up", with_overlay, overlay_shown, &before, true},
      {"an overlay on its own picture, gone", under, overlay_shown, &before, false},
      {"a window that adds nothing to the picture before", under, adds_nothing, &before, false},
  };
  // Samples are taken over the span in screen pixels, so pictures at scale 1 and at scale 2 are
  // held against the same shown pixels.
  for (const auto& c : cases)
    EXPECT_EQ(wayland::picture_still_shows(wayland::samples_of(c.picture, span), c.shown, c.before), c.still) << c.what;
}

TEST(PortalScreen, OursAreSeenGoneFromTheDesktopsPictureBeforeTheCaptureAfterIsCut) {
  NEED_DOUBLE();
  const ScratchDir dir("portal-gone");
  // The desktop at scale 2 composes two frames with ours still in them
  // (a busy machine), then one without.
  const ScreenRect place{12, 6, 60, 36};
  CapturedImage own = gradient(60, 36);
  paint(own, {0, 0, 60, 36}, {200, 30, 90});
  CapturedImage with_ours = gradient(240, 120);
  // The place at scale 2: 12, 6, 60 and 36 all doubled.
  paint(with_ours, {24, 12, 120, 72}, {200, 30, 90});
  std::string files;
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    // The macro carries a failed save in the helper up to this test; without it the double would
    // be given a file that was not written.
    ASSERT_NO_FATAL_FAILURE(save_png(std::string(name) == "c.png" ? gradient(240, 120) : with_ours, dir.path() / name));
    // The files are joined with commas and the double answers with one for each request, in this
    // order, so c.png is reached only if the first two were looked at and judged still to show
    // ours.
    files += (files.empty() ? "" : ",") + (dir.path() / name).string();
  }
  PortalDouble portal({"--screenshot", files});
  std::vector<ScreenRect> asked;
  wayland::PortalScreenService screen(
      std::make_unique<Displays>(std::vector<ScreenDisplay>{{"HEADLESS-1", 0, 0, 120, 60}}), portal.address(), 3000ms,
      [&](const std::vector<ScreenRect>& rects) {
        // Kept in a variable outside the callback, so that the test can check afterwards which
        // places were asked for.
        asked = rects;
        return std::vector<wayland::ShownPixels>{{place, own}};
      });
  bool taken_off = false;
  // The windows are taken off by the first argument, and what they showed has to be read before
  // that runs, as it cannot be read from the screen later. Then pictures are requested until one
  // no longer shows them.
  screen.redraw_after([&] { taken_off = true; }, {place}, 100ms);
  EXPECT_TRUE(taken_off);
  EXPECT_EQ(asked, std::vector<ScreenRect>{place}) << "what ours showed is read where they were";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(portal.line_starting("screenshot"), "screenshot interactive=0") << i;
  // The capture right after is cut from the picture without ours: the
  // screen's pixel (20, 10) is the mean of the picture's (40..41, 20..21).
  auto area = capture_display_area(screen, {"HEADLESS-1", 0, 0, 120, 60}, 20, 10, 2, 2);
  ASSERT_TRUE(area) << area.error().text;
  EXPECT_EQ(std::vector<std::uint8_t>(area->rgba.begin(), area->rgba.begin() + 4),
            (std::vector<std::uint8_t>{40, 20, 9, 255}));
  // The two pictures that were turned down are removed as well, not only the one that was used.
  for (const char* name : {"a.png", "b.png", "c.png"}) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;

  // Without a window of ours up, nothing is waited for.
  screen.redraw_after([] {}, {}, 100ms);
  EXPECT_FALSE(capture_display_area(screen, {"HEADLESS-1", 0, 0, 120, 60}, 0, 0, 2, 2))
      << "a fresh request (the answered file is gone), not a picture kept";
}

// The counts are atomic because a portal's activation may come on another thread than the test's.
// The handler holds a pointer to this object, which therefore has to stay alive and in place while
// the handler can still be called.
struct Pressed {
  std::atomic<int> presses{0}, releases{0};
  std::atomic<std::uint32_t> id{0};
  HotkeyHandler handler() {
    return [this](const HotkeyEvent& ev) {
      // The id is stored before the count goes up, so a test that has seen the press in wait_for
      // also sees the id that came with it.
      id = ev.id;
      (ev.state == HotkeyState::Pressed ? presses : releases)++;
    };
  }
};

// Waits up to 250 * 20 ms = 5 s and returns as soon as the count is reached. More presses than
// wanted also count as success, so tests that mean "exactly one" compare the count again
// afterwards.
bool wait_for(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 250 && n.load() < want; ++i) std::this_thread::sleep_for(20ms);
  return n.load() >= want;
}

TEST(PortalShortcuts, EachIsBoundWithTheUsersCombinationAndItsNameAndActivationPressesIt) {
  NEED_DOUBLE();
  PortalDouble portal({"--shortcuts", "accept"});
  auto service = wayland::PortalShortcutService::create(portal.address().c_str(), 3000ms);
  ASSERT_TRUE(service) << service.error().text;
  Pressed summon, snipe;
  // The shift binds tighter than the "|", so the modifiers land above bit 16 and the key stays in
  // the low bits. The service is only expected to hand this number back in the event.
  const std::uint32_t z = (kHotkeyModControl | kHotkeyModAlt) << 16 | 'Z';
  ASSERT_TRUE((*service)->register_named_hotkey(kHotkeyModControl | kHotkeyModAlt, 'Z', z, summon.handler(), "summon",
                                                "Summon Ghost"));
  std::string bound = portal.line_starting("bound");
  // Only the end is compared, as the line has more before the shortcut's name. The key is written
  // in lower case although it was registered as 'Z'.
  EXPECT_TRUE(bound.ends_with(" summon CTRL+ALT+z Summon Ghost")) << bound;
  ASSERT_TRUE((*service)->register_named_hotkey(kHotkeyModControl | kHotkeyModAlt | kHotkeyModShift, 'S', 2,
                                                snipe.handler(), "snipe", "Screen Snipe"));
  bound = portal.line_starting("bound");
  EXPECT_TRUE(bound.ends_with(" snipe CTRL+ALT+SHIFT+s Screen Snipe")) << bound;

  portal.say("activate summon");
  ASSERT_TRUE(wait_for(summon.presses, 1));
  EXPECT_EQ(summon.id.load(), z);
  portal.say("deactivate summon");
  ASSERT_TRUE(wait_for(summon.releases, 1));
  // Checked after the release has arrived, so a release wrongly counted as a second press would
  // show here.
  EXPECT_EQ(summon.presses.load(), 1);
  EXPECT_EQ(snipe.presses.load(), 0);

  // Unregistering closes the sessions: a later activation presses nothing.
  ASSERT_TRUE((*service)->unregister_all_hotkeys());
  // Two shortcuts were registered and two lines are expected, as each has a session of its own
  // that must be closed.
  EXPECT_FALSE(portal.line_starting("closed").empty());
  EXPECT_FALSE(portal.line_starting("closed").empty());
  portal.say("activate summon");
  // The double's line says that it has dealt with the activation and found nothing bound. Waiting
  // for it makes the count below meaningful without a sleep.
  EXPECT_EQ(portal.line_starting("unbound"), "unbound summon");
  EXPECT_EQ(summon.presses.load(), 1);
}

TEST(PortalShortcuts, ACombinationTheDesktopRefusesChangesOrLeavesUnsetIsRefused) {
  NEED_DOUBLE();
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"refuse",
       "The desktop refused Ctrl+Alt+Z. Choose another combination in Settings, or allow it in the "
       "desktop's shortcut settings."},
      {"change",
       "The desktop offered Ctrl+Shift+F instead of Ctrl+Alt+Z, so it is not used. Choose another "
       "combination in Settings, or free Ctrl+Alt+Z in the desktop's shortcut settings."},
      {"unset",
       "The desktop did not bind Ctrl+Alt+Z. Choose another combination in Settings, or set it in the "
       "desktop's shortcut settings."},
  };
  // Each failure names the combination that was asked for, and the second also the one offered
  // instead: a binding to other keys than the user chose counts as a failure, not as a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PortalDouble portal({"--shortcuts", c.mode});
    auto service = wayland::PortalShortcutService::create(portal.address().c_str(), 3000ms);
    ASSERT_TRUE(service) << service.error().text;
    Pressed summon;
    auto s = (*service)->register_named_hotkey(kHotkeyModControl | kHotkeyModAlt, 'Z', 1, summon.handler(), "summon",
                                               "Summon Ghost");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.error);
    EXPECT_FALSE(portal.line_starting("closed").empty()) << "nothing half-bound stays";
  }
}

TEST(PortalShortcuts, ABusWithoutThePortalOffersNoServiceAndTheX11GrabsSayTheirLimit) {
  NEED_DOUBLE();
  // Started for screenshots only, this double has a bus that works but no shortcuts on it, so
  // create has to fail for want of the portal and not of the bus.
  PortalDouble portal({"--screenshot", "refuse"});
  EXPECT_FALSE(wayland::PortalShortcutService::create(portal.address().c_str(), 1000ms));
  struct Grabs : HotkeyService {
    Status register_hotkey(std::uint32_t, std::uint8_t, std::uint32_t, HotkeyHandler) override { return {}; }
    Status unregister_all_hotkeys() override { return {}; }
  };
  wayland::X11OnlyHotkeys limited(std::make_unique<Grabs>());
  EXPECT_TRUE(limited.register_named_hotkey(
      kHotkeyModControl, 'Z', 1, [](const HotkeyEvent&) {}, "summon", "Summon"));
  // The limit is told by the wrapper. A plain HotkeyService reports none, so a desktop where X11
  // grabs reach everywhere shows no such text.
  EXPECT_EQ(limited.reach_limit(), std::string(wayland::kX11OnlyShortcutsText));
  EXPECT_EQ(Grabs{}.reach_limit(), std::nullopt);
}

TEST(PortalShortcuts, WhatThePortalLeavesUnboundIsGrabbedOnX11AndSaysSoAndFiresOnce) {
  NEED_DOUBLE();
  // The X11 grabs, pressed by hand.
  struct Grabs : HotkeyService {
    Status register_hotkey(std::uint32_t, std::uint8_t, std::uint32_t id, HotkeyHandler handler) override {
      grabbed.emplace_back(id, std::move(handler));
      return {};
    }
    Status unregister_all_hotkeys() override {
      grabbed.clear();
      return {};
    }
    std::vector<std::pair<std::uint32_t, HotkeyHandler>> grabbed;
  };
  const std::uint32_t mods = kHotkeyModControl | kHotkeyModAlt;
  for (const char* mode : {"empty", "unset", "no-session", "accept", "refuse"}) {
    SCOPED_TRACE(mode);
    PortalDouble portal({"--shortcuts", mode});
    auto made = wayland::PortalShortcutService::create(portal.address().c_str(), 3000ms);
    ASSERT_TRUE(made) << made.error().text;
    auto grabs = std::make_unique<Grabs>();
    // Taken before the move below, which gives the grabs to the service. It stays valid only while
    // that service lives, to the end of this round of the loop.
    Grabs* x11 = grabs.get();
    wayland::PortalAndX11Hotkeys service(std::move(*made), std::move(grabs));
    Pressed snipe;
    auto s = service.register_named_hotkey(mods, 'S', 7, snipe.handler(), "snipe", "Screen Snipe");
    const bool no_session = std::string_view(mode) == "no-session";
    // These three modes end without a binding but also without a refusal, and only then may the
    // X11 grab step in. "accept" needs no grab, and "refuse" must not be answered with one.
    const bool left_unbound = std::string_view(mode) == "empty" || std::string_view(mode) == "unset" || no_session;
    if (std::string_view(mode) == "refuse") {
      EXPECT_FALSE(s) << "a refusal is the desktop's word, not grabbed past it";
      EXPECT_TRUE(x11->grabbed.empty());
      continue;
    }
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_EQ(x11->grabbed.size(), left_unbound ? 1u : 0u);
    // Asked by the shortcut's id, 7, as one shortcut may be bound by the portal while another has
    // to be grabbed.
    EXPECT_EQ(service.reach_limit_of(7),
              left_unbound ? std::optional(wayland::x11_grab_text(mods, 'S')) : std::nullopt);
    if (left_unbound) {
      EXPECT_EQ(wayland::x11_grab_text(mods, 'S'),
                "The desktop's shortcut portal did not bind Ctrl+Alt+S, so Qarn grabs it itself: it reaches Qarn only "
                "while an X11 window has the focus. Set it in the desktop's shortcut settings to have it everywhere.");
      // In the no-session mode no session was opened, so there is no closing to wait for.
      if (!no_session) {
        EXPECT_FALSE(portal.line_starting("closed").empty()) << "the unbound session goes";
      }
      // One press: the grab's; the portal holds nothing that could fire too.
      x11->grabbed[0].second({mods, 'S', 7, HotkeyState::Pressed});
      portal.say("activate snipe");
      EXPECT_EQ(portal.line_starting("unbound"), "unbound snipe");
      // The grab's handler ran right in the call above and the double has reported the activation
      // as unbound, so both ways have had their turn and one press is the final count.
      EXPECT_EQ(snipe.presses.load(), 1);
    } else {
      portal.say("activate snipe");
      ASSERT_TRUE(wait_for(snipe.presses, 1));
      EXPECT_EQ(snipe.presses.load(), 1);
    }
    ASSERT_TRUE(service.unregister_all_hotkeys());
    EXPECT_TRUE(x11->grabbed.empty());
    // The text goes with the registration; kept, it would describe a shortcut that is no longer
    // held.
    EXPECT_EQ(service.reach_limit_of(7), std::nullopt);
  }
}

TEST(PortalTrigger, CombinationsAreWrittenAsThePortalTakesThemAndReadBack) {
  EXPECT_EQ(wayland::portal_trigger(kHotkeyModControl | kHotkeyModAlt, 'Z'), "CTRL+ALT+z");
  // The modifiers come out in a fixed order whatever the order they were combined in, and Super is
  // written LOGO.
  EXPECT_EQ(wayland::portal_trigger(kHotkeyModSuper | kHotkeyModShift, 'S'), "SHIFT+LOGO+s");
  using C = wayland::Combination;
  EXPECT_EQ(wayland::read_trigger_description("Ctrl+Alt+Z"), (C{kHotkeyModControl | kHotkeyModAlt, 'Z'}));
  EXPECT_EQ(wayland::read_trigger_description("CTRL+ALT+z"), (C{kHotkeyModControl | kHotkeyModAlt, 'Z'}));
  // Reading is looser than writing, as desktops word these descriptions their own way: case does
  // not matter, spaces around the plus are skipped and Meta means Super. The key comes back in
  // upper case, ready to compare with the one registered.
  EXPECT_EQ(wayland::read_trigger_description("Meta + s"), (C{kHotkeyModSuper, 'S'}));
  // What cannot be read gives no combination at all, not one with only the modifiers, which could
  // be mistaken for an answer.
  EXPECT_EQ(wayland::read_trigger_description("Ctrl+F1"), std::nullopt);
  EXPECT_EQ(wayland::read_trigger_description(""), std::nullopt);
}

}  // namespace
}  // namespace qarn
