#include "platform/wayland/portal_screen.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/wayland/portal.hpp"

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

}  // namespace

Result<CapturedImage> take_answered_picture(const std::filesystem::path& file) {
  auto bytes = read_own_file(file);
  // What the request left goes at once, readable or not; a file that is not
  // ours (or a link) stays where it is.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(file.c_str());
  if (!bytes) return fail("The screenshot portal's picture could not be read", bytes.error());
  auto picture = decode(*bytes);
  if (!picture) return fail("The screenshot portal's picture could not be read", picture.error());
  return picture;
}

Result<CapturedImage> portal_screenshot(const char* bus_address, std::chrono::milliseconds limit) {
  auto bus = open_portal_bus(bus_address);
  if (!bus) return fail(text_of({PortalFailure::Absent, bus.error().text}, limit));
  const std::string token = portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  auto answer = portal_request(bus->get(), "org.freedesktop.portal.Screenshot", "Screenshot",
                               g_variant_new("(sa{sv})", "", &options), token, limit);
  if (!answer) return fail(text_of(answer.error(), limit));
  if (answer->response != 0)
    return fail(answer->response == 1 ? "The screenshot was cancelled on the desktop"
                                      : "The desktop refused to take a picture of the screen");
  const gchar* uri = nullptr;
  if (!answer->results || !g_variant_lookup(answer->results.get(), "uri", "&s", &uri) || !uri)
    return fail("The screenshot portal answered without a picture");
  GError* err = nullptr;
  gchar* path = g_filename_from_uri(uri, nullptr, &err);
  if (err) g_error_free(err);
  // Only a local file is read; the answer names it and nothing else is looked at.
  if (!path) return fail("The screenshot portal answered a picture that is not a local file");
  std::filesystem::path file(path);
  g_free(path);
  return take_answered_picture(file);
}

PortalScreenService::PortalScreenService(std::unique_ptr<ScreenService> x11, std::string bus_address,
                                         std::chrono::milliseconds limit)
    : x11_(std::move(x11)), bus_address_(std::move(bus_address)), limit_(limit) {}

Result<std::vector<ScreenDisplay>> PortalScreenService::list_displays() { return x11_->list_displays(); }

Result<CapturedImage> PortalScreenService::capture_rect(const ScreenRect& rect) {
  auto displays = QARN_TRY(x11_->list_displays());
  const ScreenRect span = QARN_TRY(span_of(displays));
  auto picture = QARN_TRY(portal_screenshot(bus_address_.empty() ? nullptr : bus_address_.c_str(), limit_));
  return cut_from_picture(picture, span, rect);
}

Result<ScreenRect> PortalScreenService::work_area() { return x11_->work_area(); }

Result<std::optional<ScreenRect>> PortalScreenService::active_window_frame() { return x11_->active_window_frame(); }

Result<ScreenPoint> PortalScreenService::pointer_position() { return x11_->pointer_position(); }

void PortalScreenService::flush_compositor() { x11_->flush_compositor(); }

}  // namespace qarn::platform::wayland
