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

#include <nlohmann/json.hpp>

#include "platform/wayland/session_bus.hpp"

namespace qarn::platform::wayland {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetOutputs = 3;
// An answer about a few outputs is a few kilobytes.
constexpr std::uint32_t kMostAnswerBytes = 1u << 20;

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
  g_variant_get(v, "(&s)", &name);
  std::optional<std::string> out;
  if (name && *name) out = name;
  g_variant_unref(v);
  return out;
}

}  // namespace

std::optional<FocusedOutput> focused_in_sway_outputs(std::string_view json) {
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
    if (!wait_for(fd.get(), POLLOUT, deadline) || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0)
      return std::nullopt;
  }
  // magic, payload length, message type; both numbers in the host's order.
  char header[sizeof(kMagic) + 8];
  std::memcpy(header, kMagic, sizeof(kMagic));
  const std::uint32_t length = 0, type = kGetOutputs;
  std::memcpy(header + sizeof(kMagic), &length, 4);
  std::memcpy(header + sizeof(kMagic) + 4, &type, 4);
  if (!write_all(fd.get(), header, sizeof(header), deadline)) return std::nullopt;
  char reply[sizeof(header)];
  if (!read_all(fd.get(), reply, sizeof(reply), deadline)) return std::nullopt;
  std::uint32_t size = 0, answered = 0;
  std::memcpy(&size, reply + sizeof(kMagic), 4);
  std::memcpy(&answered, reply + sizeof(kMagic) + 4, 4);
  if (std::memcmp(reply, kMagic, sizeof(kMagic)) != 0 || answered != kGetOutputs || size > kMostAnswerBytes)
    return std::nullopt;
  std::string body(size, '\0');
  if (!read_all(fd.get(), body.data(), body.size(), deadline)) return std::nullopt;
  return focused_in_sway_outputs(body);
}

std::optional<FocusedOutput> compositor_focused_output() {
  if (const char* sway = std::getenv("SWAYSOCK"); sway && *sway)
    return sway_focused_output(sway, std::chrono::milliseconds(1000));
  if (auto name = kwin_active_output_name()) return FocusedOutput{std::move(*name), {}};
  return std::nullopt;
}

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
