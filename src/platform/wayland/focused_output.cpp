/*
 * Asks the compositor which output has the focus and matches that output to one of X11's displays.
 * A non-empty SWAYSOCK picks the path: one request over a Unix socket then yields name and
 * rectangle together as JSON, while otherwise KWin gives a name over D-Bus and a short-lived
 * Wayland connection supplies the rectangle for it. Waits on the sway socket and the Wayland
 * display go through wait_for against one steady-clock deadline, so the steps of an exchange share
 * a single limit instead of each getting its own. Failures come back as an empty result without a
 * reason.
 */
#include "platform/wayland/focused_output.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <wayland-client.h>
#include <xdg-output-unstable-v1-client-protocol.h>
#include <nlohmann/json.hpp>

#include "platform/wayland/session_bus.hpp"

namespace qarn::platform::wayland {

namespace {

// Spelled as single characters so that there is no terminating zero: sizeof(kMagic) is 6, and the
// header offsets below depend on that.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetOutputs = 3;
// An answer about a few outputs is a few kilobytes.
constexpr std::uint32_t kMostAnswerBytes = 1u << 20;
// A desktop has a few outputs; a compositor that lists more is not believed.
constexpr std::size_t kMostOutputs = 64;
// Longer names are cut, not refused: of a 300-byte name the first 256 bytes stay.
constexpr std::size_t kMostNameBytes = 256;

// Owns one descriptor, so the many early returns of sway_focused_output close the socket without
// saying so. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// True means that poll reported something, which includes a hang-up or an error; the recv, send or
// getsockopt that follows tells which. The time left is worked out anew on each pass, so
// interrupted polls do not extend the deadline. It is cut to whole milliseconds, so less than 1 ms
// left counts as expired.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Loops because a stream socket may hand over a message in pieces. False means an error, the
// deadline or a peer that closed before n bytes came; the buffer may then be partly filled. With n
// of 0 it succeeds without waiting.
bool read_all(int fd, char* to, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, to, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* from, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL a peer that has closed the socket would raise SIGPIPE, which by default
    // ends the process; this way send fails with EPIPE.
    const ssize_t put = ::send(fd, from, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    from += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::optional<std::string> kwin_active_output_name() {
  // Only a bus that is already there: this is asked while an overlay opens.
  auto bus = session_bus(std::chrono::milliseconds(500));
  if (!bus) return std::nullopt;
  GVariant* v =
      g_dbus_connection_call_sync(bus->get(), "org.kde.KWin", "/KWin", "org.kde.KWin", "activeOutputName", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (!v) return std::nullopt;
  const gchar* name = nullptr;
  // "&s" lends a pointer into v, so the text has to be copied into out before v is released.
  g_variant_get(v, "(&s)", &name);
  std::optional<std::string> out;
  if (name && *name) out = name;
  g_variant_unref(v);
  return out;
}

// What the Wayland display says of its outputs while they are asked.
struct OutputsAsked {
  zxdg_output_manager_v1* manager = nullptr;
  std::vector<wl_output*> outputs;
  std::vector<FocusedOutput> found;  // one per output
  bool too_many = false;
};

void on_output_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                      std::uint32_t version) {
  auto* asked = static_cast<OutputsAsked*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    if (asked->outputs.size() >= kMostOutputs) {
      asked->too_many = true;
      return;
    }
    // Version 1 is enough: the wl_output serves only as the argument that gets its xdg_output, and
    // no listener is set on it.
    asked->outputs.push_back(static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2 && !asked->manager) {
    // Its outputs' names came with version 2.
    asked->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
  }
}
void on_global_gone(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener = {on_output_global, on_global_gone};

void on_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<FocusedOutput*>(data);
  o->rect.x = x;
  o->rect.y = y;
}
void on_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* o = static_cast<FocusedOutput*>(data);
  o->rect.width = std::max(0, width);
  o->rect.height = std::max(0, height);
}
void on_done(void*, zxdg_output_v1*) {}
void on_name(void* data, zxdg_output_v1*, const char* name) {
  static_cast<FocusedOutput*>(data)->name = std::string(name, strnlen(name, kMostNameBytes));
}
void on_description(void*, zxdg_output_v1*, const char*) {}
// Events that are of no use here still need a handler, since libwayland aborts on an event whose
// listener entry is null.
constexpr zxdg_output_v1_listener kXdgOutputListener = {on_position, on_size, on_done, on_name, on_description};

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener = {on_sync_done};

// A round trip that gives up at `deadline`: a compositor that stops
// answering must not hold up the overlay that asks.
bool roundtrip_until(wl_display* display, Clock::time_point deadline) {
  bool done = false;
  wl_callback* sync = wl_display_sync(display);
  if (!sync) return false;
  wl_callback_add_listener(sync, &kSyncListener, &done);
  const int fd = wl_display_get_fd(display);
  bool ok = true;
  while (ok && !done) {
    // Non-zero means that events are already queued; they must be dispatched before a read may be
    // announced. They may include the sync's own answer, so the loop checks done again.
    if (wl_display_prepare_read(display) != 0) {
      ok = wl_display_dispatch_pending(display) >= 0;
      continue;
    }
    while (ok && wl_display_flush(display) < 0) ok = errno == EAGAIN && wait_for(fd, POLLOUT, deadline);
    if (!ok || !wait_for(fd, POLLIN, deadline)) {
      // A successful prepare_read must be followed by either a read or a cancel; otherwise other
      // threads reading this display would wait forever.
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    ok = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
  }
  // Also needed after a timeout: the callback points at done on this stack frame.
  wl_callback_destroy(sync);
  return ok;
}

}  // namespace

std::vector<FocusedOutput> wayland_outputs(std::chrono::milliseconds limit) {
  // Named, never WAYLAND_SOCKET: that one is a connection handed to the
  // program once, not for this.
  const char* place = std::getenv("WAYLAND_DISPLAY");
  if (!place || !*place) return {};
  wl_display* display = wl_display_connect(place);
  if (!display) return {};
  const auto deadline = Clock::now() + limit;
  OutputsAsked asked;
  std::vector<zxdg_output_v1*> xdg;
  wl_registry* registry = wl_display_get_registry(display);
  // The first round trip runs on_output_global for every global the compositor announces, so the
  // manager and the outputs are known once it returns.
  bool ok = registry && wl_registry_add_listener(registry, &kRegistryListener, &asked) == 0 &&
            roundtrip_until(display, deadline) && asked.manager && !asked.too_many;
  if (ok) {
    // Sized in full before any listener is added: each listener keeps the address of its element,
    // and growing the vector later would leave those addresses dangling.
    asked.found.resize(asked.outputs.size());
    for (std::size_t i = 0; i < asked.outputs.size(); ++i) {
      xdg.push_back(zxdg_output_manager_v1_get_xdg_output(asked.manager, asked.outputs[i]));
      zxdg_output_v1_add_listener(xdg.back(), &kXdgOutputListener, &asked.found[i]);
    }
    // The second round trip brings positions, sizes and names, within what the first left of the
    // deadline.
    ok = roundtrip_until(display, deadline);
  }
  // Runs on success and failure alike; the proxies have to go before the display they belong to is
  // disconnected.
  for (auto* x : xdg) zxdg_output_v1_destroy(x);
  for (auto* o : asked.outputs) wl_output_destroy(o);
  if (asked.manager) zxdg_output_manager_v1_destroy(asked.manager);
  if (registry) wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!ok) return {};
  std::erase_if(asked.found, [](const FocusedOutput& o) { return o.name.empty(); });
  return asked.found;
}

std::optional<FocusedOutput> focused_in_sway_outputs(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // at the next check.
  const auto outputs = nlohmann::json::parse(json, nullptr, false);
  if (!outputs.is_array()) return std::nullopt;
  for (const auto& o : outputs) {
    if (!o.is_object()) continue;
    const auto focused = o.find("focused"), active = o.find("active"), name = o.find("name"), rect = o.find("rect");
    if (focused == o.end() || !focused->is_boolean() || !focused->get<bool>()) continue;
    if (active != o.end() && active->is_boolean() && !active->get<bool>()) continue;
    if (name == o.end() || !name->is_string()) continue;
    FocusedOutput out{name->get<std::string>(), {}};
    if (rect != o.end() && rect->is_object()) {
      auto field = [&](const char* k) -> std::int32_t {
        const auto f = rect->find(k);
        if (f == rect->end() || !f->is_number_integer()) return 0;
        // Clamped before narrowing: 3000000000 becomes 2147483647 instead of wrapping to a
        // negative number.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(f->get<std::int64_t>(), INT32_MIN, INT32_MAX));
      };
      out.rect = {field("x"), field("y"), std::max(0, field("width")), std::max(0, field("height"))};
    }
    return out;
  }
  return std::nullopt;
}

std::optional<FocusedOutput> sway_focused_output(const std::string& socket, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  // A path that fills sun_path is refused too, so that the zeroed addr always leaves a terminating
  // zero after the copy.
  if (socket.empty() || socket.size() >= sizeof(addr.sun_path)) return std::nullopt;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  const auto deadline = Clock::now() + limit;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof(error);
    // Writability only says that the connect has ended; SO_ERROR says whether it succeeded.
    if (!wait_for(fd.get(), POLLOUT, deadline) || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0)
      return std::nullopt;
  }
  // magic, payload length, message type; both numbers in the host's order.
  char header[sizeof(kMagic) + 8];
  std::memcpy(header, kMagic, sizeof(kMagic));
  // GET_OUTPUTS carries no payload, so the 14 header bytes (6 + 4 + 4) are the whole message.
  const std::uint32_t length = 0, type = kGetOutputs;
  std::memcpy(header + sizeof(kMagic), &length, 4);
  std::memcpy(header + sizeof(kMagic) + 4, &type, 4);
  if (!write_all(fd.get(), header, sizeof(header), deadline)) return std::nullopt;
  char reply[sizeof(header)];
  if (!read_all(fd.get(), reply, sizeof(reply), deadline)) return std::nullopt;
  std::uint32_t size = 0, answered = 0;
  std::memcpy(&size, reply + sizeof(kMagic), 4);
  std::memcpy(&answered, reply + sizeof(kMagic) + 4, 4);
  // The size comes from the peer, so it is bounded before the body is allocated.
  if (std::memcmp(reply, kMagic, sizeof(kMagic)) != 0 || answered != kGetOutputs || size > kMostAnswerBytes)
    return std::nullopt;
  std::string body(size, '\0');
  if (!read_all(fd.get(), body.data(), body.size(), deadline)) return std::nullopt;
  return focused_in_sway_outputs(body);
}

std::optional<FocusedOutput> compositor_focused_output() {
  if (const char* sway = std::getenv("SWAYSOCK"); sway && *sway)
    return sway_focused_output(sway, std::chrono::milliseconds(1000));
  auto name = kwin_active_output_name();
  if (!name) return std::nullopt;
  // XWayland names its monitors XWAYLAND0, XWAYLAND1... (until 23.1), not
  // after the outputs KWin names: the output's place tells which it is.
  FocusedOutput out{std::move(*name), {}};
  for (auto& o : wayland_outputs(std::chrono::milliseconds(500)))
    if (o.name == out.name) {
      // If no Wayland output bears KWin's name, the rectangle stays empty and display_of_output
      // can match by name only.
      out.rect = o.rect;
      break;
    }
  return out;
}

// Names are tried on all displays before any geometry. For the fallback, an output at x 1920 with
// width 2560 has its middle at 3200, which a display spanning 1920 to 3839 holds. Right and bottom
// edges are exclusive, so a point on the border of two adjoining displays belongs to just one. The
// sums are 64-bit because position plus size can exceed 32 bits.
std::optional<std::size_t> display_of_output(const std::vector<ScreenDisplay>& displays, const FocusedOutput& output) {
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (!output.name.empty() && displays[i].name == output.name) return i;
  if (output.rect.width <= 0 || output.rect.height <= 0) return std::nullopt;
  const std::int64_t cx = std::int64_t{output.rect.x} + output.rect.width / 2;
  const std::int64_t cy = std::int64_t{output.rect.y} + output.rect.height / 2;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (cx >= d.x && cx < std::int64_t{d.x} + d.width && cy >= d.y && cy < std::int64_t{d.y} + d.height) return i;
  }
  return std::nullopt;
}

}  // namespace qarn::platform::wayland
