#include "platform/wayland/portal_screen.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/wayland/portal.hpp"
#include "util/line_sink.hpp"

namespace qarn::platform::wayland {

namespace {

// Larger than any picture of kMaxImagePixels in PNG.
constexpr off_t kMaxPictureFile = 512LL * 1024 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::vector<std::uint8_t>> read_own_file(const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail("open", std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail("stat", std::strerror(errno));
  // A picture someone else left where the portal writes is not ours to show.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("the file belongs to another user");
  if (st.st_size > kMaxPictureFile) return fail("the file is too large");
  // A picture has bytes on a disk: what the kernel makes up as it is read
  // (/proc, /sys) says it has none, or is not a file the portal wrote.
  if (st.st_size == 0) return fail("the file is empty");
  struct statfs fs {};
  if (::fstatfs(f.fd, &fs) != 0) return fail("statfs", std::strerror(errno));
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC || fs.f_type == DEBUGFS_MAGIC)
    return fail("not a file on a disk");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("read", n < 0 ? std::strerror(errno) : "the file ended early");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

struct Declared {
  int width = 0, height = 0;
};

// Before any pixel is decoded: a picture above the limit is shrunk to one
// pixel, and its declared size refuses it afterwards.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  *static_cast<Declared*>(data) = {width, height};
  if (!check_image_size(static_cast<std::uint64_t>(std::max(width, 0)),
                        static_cast<std::uint64_t>(std::max(height, 0))))
    gdk_pixbuf_loader_set_size(loader, 1, 1);
}

Result<CapturedImage> decode(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Declared declared;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &declared);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err);
  ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
  std::string why = err ? err->message : "not a picture";
  if (err) g_error_free(err);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  Result<CapturedImage> out = fail("decode", why);
  if (pb) {
    if (auto size =
            check_image_size(static_cast<std::uint64_t>(declared.width), static_cast<std::uint64_t>(declared.height));
        !size) {
      out = std::unexpected(size.error());
    } else if (gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8 ||
               gdk_pixbuf_get_n_channels(pb) < 3) {
      out = fail("decode", "an unexpected pixel format");
    } else {
      const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
      const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
      const guint8* px = gdk_pixbuf_read_pixels(pb);
      CapturedImage img;
      img.width = static_cast<std::uint32_t>(w);
      img.height = static_cast<std::uint32_t>(h);
      img.rgba.resize(std::size_t{img.width} * img.height * 4);
      for (int y = 0; y < h; ++y) {
        const guint8* row = px + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        std::uint8_t* o = img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4;
        for (int x = 0; x < w; ++x) {
          o[x * 4] = row[x * n];
          o[x * 4 + 1] = row[x * n + 1];
          o[x * 4 + 2] = row[x * n + 2];
          o[x * 4 + 3] = 255;
        }
      }
      out = std::move(img);
    }
  }
  g_object_unref(loader);
  return out;
}

std::string text_of(const PortalError& e, std::chrono::milliseconds limit) {
  switch (e.kind) {
    case PortalFailure::Absent:
      return "Screen capture on this Wayland desktop needs its screenshot portal (xdg-desktop-portal), which is not "
             "running";
    case PortalFailure::NoAnswer:
      return fmt::format("The desktop's screenshot portal did not answer within {} seconds",
                         (limit.count() + 999) / 1000);
    case PortalFailure::Refused:
      break;
  }
  return "The desktop refused to take a picture of the screen";
}

// The rectangle the displays span together: the portal's picture covers it.
Result<ScreenRect> span_of(const std::vector<ScreenDisplay>& displays) {
  if (displays.empty()) return fail("No screen found");
  std::int64_t l = displays[0].x, t = displays[0].y, r = l, b = t;
  for (const auto& d : displays) {
    l = std::min<std::int64_t>(l, d.x);
    t = std::min<std::int64_t>(t, d.y);
    r = std::max<std::int64_t>(r, std::int64_t{d.x} + d.width);
    b = std::max<std::int64_t>(b, std::int64_t{d.y} + d.height);
  }
  if (r - l > INT32_MAX || b - t > INT32_MAX) return fail("Area size is invalid");
  return ScreenRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::int32_t>(r - l),
                    static_cast<std::int32_t>(b - t)};
}

// The local file an answer names: nothing else is looked at.
Result<std::filesystem::path> answered_file(const PortalAnswer& answer) {
  const gchar* uri = nullptr;
  if (!answer.results || !g_variant_lookup(answer.results.get(), "uri", "&s", &uri) || !uri)
    return fail("The screenshot portal answered without a picture");
  GError* err = nullptr;
  gchar* path = g_filename_from_uri(uri, nullptr, &err);
  if (err) g_error_free(err);
  if (!path) return fail("The screenshot portal answered a picture that is not a local file");
  std::filesystem::path file(path);
  g_free(path);
  return file;
}

// How long after ours were seen gone that picture still serves a capture:
// the overlay's picture is taken at once after.
constexpr std::chrono::milliseconds kFreshFor{1000};

}  // namespace

PictureSamples samples_of(const CapturedImage& picture, const ScreenRect& span) {
  PictureSamples out{span, 0, 0, {}};
  if (span.width <= 0 || span.height <= 0 || picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() < std::size_t{picture.width} * picture.height * 4)
    return out;
  out.cols = (std::int64_t{span.width} + kSampleStep - 1) / kSampleStep;
  out.rows = (std::int64_t{span.height} + kSampleStep - 1) / kSampleStep;
  out.rgb.resize(static_cast<std::size_t>(out.cols * out.rows * 3));
  const std::int64_t pw = picture.width, ph = picture.height;
  for (std::int64_t r = 0; r < out.rows; ++r) {
    const std::int64_t sy = r * kSampleStep;
    const std::int64_t y0 = sy * ph / span.height, y1 = std::max(y0 + 1, (sy + 1) * ph / span.height);
    for (std::int64_t c = 0; c < out.cols; ++c) {
      const std::int64_t sx = c * kSampleStep;
      const std::int64_t x0 = sx * pw / span.width, x1 = std::max(x0 + 1, (sx + 1) * pw / span.width);
      unsigned sum[3] = {0, 0, 0};
      for (std::int64_t y = y0; y < y1; ++y)
        for (std::int64_t x = x0; x < x1; ++x)
          for (int k = 0; k < 3; ++k) sum[k] += picture.rgba[static_cast<std::size_t>((y * pw + x) * 4 + k)];
      const auto n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      for (int k = 0; k < 3; ++k)
        out.rgb[static_cast<std::size_t>((r * out.cols + c) * 3 + k)] = static_cast<std::uint8_t>(sum[k] / n);
    }
  }
  return out;
}

bool picture_still_shows(const PictureSamples& now, const ShownPixels& shown, const PictureSamples* before) {
  constexpr std::int64_t kEdge = 4;
  // Within this sum over the three channels a point is the one shown: the
  // desktop's scaling softens edges a little.
  constexpr int kSame = 36;
  // Fewer telling points than this tell nothing.
  constexpr long kEnough = 16;
  const auto& own = shown.pixels;
  if (now.rgb.empty() || own.rgba.size() < std::size_t{own.width} * own.height * 4) return false;
  if (before && (before->span != now.span || before->rgb.size() != now.rgb.size())) before = nullptr;
  auto differ = [](const std::uint8_t* a, const std::uint8_t* b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > kSame;
  };
  const ScreenRect& span = now.span;
  long same = 0, telling = 0;
  for (std::int64_t r = 0; r < now.rows; ++r) {
    const std::int64_t v = std::int64_t{span.y} + r * kSampleStep - shown.at.y;
    if (v < kEdge || v + kEdge >= std::int64_t{own.height}) continue;
    for (std::int64_t c = 0; c < now.cols; ++c) {
      const std::int64_t u = std::int64_t{span.x} + c * kSampleStep - shown.at.x;
      if (u < kEdge || u + kEdge >= std::int64_t{own.width}) continue;
      const std::uint8_t* o = own.rgba.data() + static_cast<std::size_t>((v * own.width + u) * 4);
      const auto at = static_cast<std::size_t>((r * now.cols + c) * 3);
      if (before && !differ(o, before->rgb.data() + at)) continue;
      ++telling;
      if (!differ(o, now.rgb.data() + at)) ++same;
    }
  }
  // A picture that shows ours shows it at nearly every telling point; what
  // lies under it matches in places at most.
  return telling >= kEnough && same * 10 >= telling * 8;
}

Result<CapturedImage> take_answered_picture(const std::filesystem::path& file) {
  auto bytes = read_own_file(file);
  if (!bytes) return fail("The screenshot portal's picture could not be read", bytes.error());
  auto picture = decode(*bytes);
  if (!picture) return fail("The screenshot portal's picture could not be read", picture.error());
  // What was read as a picture goes at once; anything else the answer
  // named (a forged one may name any file of ours) stays as it was. A
  // file that is not ours (or a link) stays too.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(file.c_str());
  return picture;
}

Remembered remembered_screenshots(GDBusConnection* bus) {
  // The portal runs beside its store: one that is not running is not
  // started for this.
  GError* raw = nullptr;
  GVariant* v = g_dbus_connection_call_sync(
      bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
      "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "screenshot", "screenshot"),
      G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &raw);
  if (!v) {
    // The store answers NotFound for a table nobody has written yet.
    char* name = raw ? g_dbus_error_get_remote_error(raw) : nullptr;
    const bool store_there = name && std::strcmp(name, "org.freedesktop.portal.Error.NotFound") == 0;
    g_free(name);
    if (raw) g_error_free(raw);
    return store_there ? Remembered::Nothing : Remembered::NoStore;
  }
  Remembered out = Remembered::Nothing;
  GVariant* table = g_variant_get_child_value(v, 0);
  // An unsandboxed program is the empty application id.
  GVariant* ours = g_variant_lookup_value(table, "", G_VARIANT_TYPE("as"));
  if (ours) {
    const gchar* first = nullptr;
    if (g_variant_n_children(ours) > 0) g_variant_get_child(ours, 0, "&s", &first);
    if (first) out = std::strcmp(first, "yes") == 0 ? Remembered::Allowed : Remembered::Refused;
    g_variant_unref(ours);
  }
  g_variant_unref(table);
  g_variant_unref(v);
  return out;
}

namespace {

// One request, interactive or not, with its bounds: the desktop may ask
// the user before it answers (a dialog of its own, or its permission
// question), and that is waited for; a late answer's picture is removed.
std::expected<PortalAnswer, PortalError> request_picture(GDBusConnection* bus, bool interactive,
                                                         std::chrono::milliseconds limit,
                                                         std::chrono::milliseconds answer_limit) {
  const std::string token = portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  PortalWait wait{limit, answer_limit, [](PortalAnswer late) {
                    if (auto file = answered_file(late)) (void)take_answered_picture(*file);
                  }};
  return portal_request(bus, "org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &options),
                        token, wait);
}

}  // namespace

Result<CapturedImage> portal_screenshot(const char* bus_address, std::chrono::milliseconds limit) {
  auto bus = open_portal_bus(bus_address);
  if (!bus) {
    if (bus.error().kind == FailureKind::NoAnswer)
      return fail("The desktop's session bus does not answer, so its screenshot portal cannot be asked");
    return fail(text_of({PortalFailure::Absent, bus.error().text}, limit));
  }
  const Remembered remembered = remembered_screenshots(bus->get());
  // Nothing remembered yet: the desktop may ask the user first.
  const auto first_limit = remembered == Remembered::Nothing ? std::max(limit, kAskLimit) : limit;
  auto answer = request_picture(bus->get(), false, limit, first_limit);
  if (!answer) return fail(text_of(answer.error(), first_limit));
  if (answer->response != 0) {
    // A refusal the desktop remembers is the user's answer (GNOME keeps
    // what its question was answered): its screenshot dialog would only
    // ask again what the user has just refused.
    if (remembered == Remembered::Refused || remembered_screenshots(bus->get()) == Remembered::Refused)
      return fail(kRememberedRefusalText);
    // The desktop would not take it without asking: once more with its own
    // dialog, so that the user can allow it there.
    stderr_line(fmt::format("[portal] the desktop {} a picture taken without asking; asking with its dialog",
                            answer->response == 1 ? "cancelled" : "refused"));
    auto asked = request_picture(bus->get(), true, limit, std::max(limit, kAskLimit));
    if (!asked) return fail(text_of(asked.error(), std::max(limit, kAskLimit)));
    answer = std::move(asked);
  }
  if (answer->response != 0) {
    return fail(answer->response == 1 ? "The screenshot was cancelled on the desktop"
                                      : "The desktop refused to take a picture of the screen");
  }
  auto file = answered_file(*answer);
  if (!file) return fail(file.error());
  return take_answered_picture(*file);
}

PortalScreenService::PortalScreenService(std::unique_ptr<ScreenService> x11, std::string bus_address,
                                         std::chrono::milliseconds limit, ShownReader ours, OutputFinder focused)
    : x11_(std::move(x11)),
      bus_address_(std::move(bus_address)),
      limit_(limit),
      ours_(std::move(ours)),
      focused_(std::move(focused)) {}

Result<std::vector<ScreenDisplay>> PortalScreenService::list_displays() { return x11_->list_displays(); }

Result<CapturedImage> PortalScreenService::picture(const ScreenRect& span, std::chrono::milliseconds limit) {
  auto shot = QARN_TRY(portal_screenshot(bus_address_.empty() ? nullptr : bus_address_.c_str(), limit));
  auto samples = samples_of(shot, span);
  std::lock_guard lock(mutex_);
  last_ = std::move(samples);
  return shot;
}

Result<CapturedImage> PortalScreenService::capture_rect(const ScreenRect& rect) {
  auto displays = QARN_TRY(x11_->list_displays());
  const ScreenRect span = QARN_TRY(span_of(displays));
  std::optional<Fresh> fresh;
  {
    std::lock_guard lock(mutex_);
    fresh.swap(fresh_);
  }
  if (fresh && fresh->span == span && std::chrono::steady_clock::now() - fresh->taken < kFreshFor)
    return cut_at_picture_scale(fresh->picture, span, rect);
  auto shot = QARN_TRY(picture(span, limit_));
  return cut_at_picture_scale(shot, span, rect);
}

void PortalScreenService::redraw_after(const std::function<void()>& take_off, const std::vector<ScreenRect>& uncovered,
                                       std::chrono::milliseconds at_most) {
  using Clock = std::chrono::steady_clock;
  // Read while they are still up: their last painted pixels.
  const auto shown = ours_ ? ours_(uncovered) : std::vector<ShownPixels>{};
  {
    std::lock_guard lock(mutex_);
    fresh_.reset();
  }
  take_off();
  x11_->flush_compositor();
  if (shown.empty()) return;
  auto displays = x11_->list_displays();
  if (!displays) return;
  auto span = span_of(*displays);
  if (!span) return;
  std::optional<PictureSamples> before;
  {
    std::lock_guard lock(mutex_);
    before = last_;
  }
  // The desktop composes its frames when it gets to it; a fixed pause is a
  // guess that a busy machine loses. Each picture is looked at instead.
  const auto deadline = Clock::now() + std::max(at_most, kLeaveFrameLimit);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A portal that fails says so at the capture that follows.
    auto shot = picture(*span, std::clamp(left, std::chrono::milliseconds(1), limit_));
    if (!shot) return;
    const auto now = samples_of(*shot, *span);
    const bool still = std::any_of(shown.begin(), shown.end(), [&](const ShownPixels& s) {
      return picture_still_shows(now, s, before ? &*before : nullptr);
    });
    if (!still) {
      std::lock_guard lock(mutex_);
      fresh_ = Fresh{std::move(*shot), *span, Clock::now()};
      return;
    }
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<ScreenRect> PortalScreenService::work_area() { return x11_->work_area(); }

Result<std::optional<ScreenRect>> PortalScreenService::active_window_frame() { return x11_->active_window_frame(); }

Result<std::optional<ScreenPoint>> PortalScreenService::working_point() {
  auto seen = x11_->pointer_over_window();
  if (seen && *seen) return *seen;
  if (auto output = focused_ ? focused_() : std::nullopt) {
    auto displays = x11_->list_displays();
    if (displays)
      if (auto i = display_of_output(*displays, *output)) {
        const auto& d = (*displays)[*i];
        return std::optional<ScreenPoint>(
            ScreenPoint{static_cast<std::int32_t>(d.x + static_cast<std::int64_t>(d.width / 2)),
                        static_cast<std::int32_t>(d.y + static_cast<std::int64_t>(d.height / 2))});
      }
  }
  // XWayland's last place is stale here.
  return std::optional<ScreenPoint>{};
}

Result<ScreenPoint> PortalScreenService::pointer_position() {
  if (auto at = working_point(); at && *at) return **at;
  return x11_->pointer_position();
}

void PortalScreenService::flush_compositor() { x11_->flush_compositor(); }

}  // namespace qarn::platform::wayland
