// Which output an overlay opens on when XWayland cannot see the pointer:
// the compositor's focused output, read from sway's IPC (spoken here by a
// stand-in on a socket of the test's own) and matched to X11's displays.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "platform/wayland/focused_output.hpp"
#include "platform/wayland/portal_screen.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace platform {
void PrintTo(const ScreenDisplay& d, std::ostream* os) {
  *os << "'" << d.name << "' " << d.width << "x" << d.height << "@" << d.x << "," << d.y;
}
}  // namespace platform
namespace {

using namespace platform;
using namespace std::chrono_literals;

// As sway 1.7 answers GET_OUTPUTS, cut to the fields that matter.
constexpr const char* kTwoOutputs = R"([
  {"id": 3, "type": "output", "name": "HEADLESS-1", "active": true, "focused": false, "scale": 1.0,
   "rect": {"x": 0, "y": 0, "width": 1920, "height": 1080}},
  {"id": 5, "type": "output", "name": "HEADLESS-2", "active": true, "focused": true, "scale": 2.0,
   "rect": {"x": 1920, "y": 0, "width": 1920, "height": 1080}}
])";

TEST(FocusedOutput, SwaysAnswerNamesTheFocusedActiveOutput) {
  auto two = wayland::focused_in_sway_outputs(kTwoOutputs);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->name, "HEADLESS-2");
  EXPECT_EQ(two->rect, (ScreenRect{1920, 0, 1920, 1080}));
  for (const char* none : {
           R"([{"name": "A", "active": true, "focused": false}])",
           R"([{"name": "A", "active": false, "focused": true}])",
           R"([{"active": true, "focused": true}])",
           R"({"name": "A", "focused": true})",
           R"([{"name": "A", "focused": tr)",
           "",
       })
    EXPECT_FALSE(wayland::focused_in_sway_outputs(none)) << none;
}

TEST(FocusedOutput, TheOutputIsFoundAmongX11sDisplaysByNameElseByItsMiddle) {
  const std::vector<ScreenDisplay> displays{{"HEADLESS-1", 0, 0, 1920, 1080}, {"HEADLESS-2", 1920, 0, 1920, 1080}};
  struct Case {
    wayland::FocusedOutput output;
    std::optional<std::size_t> want;
  } cases[] = {
      {{"HEADLESS-2", {}}, 1},
      {{"HEADLESS-1", {1920, 0, 1920, 1080}}, 0},  // the name wins
      {{"Virtual-2", {1920, 0, 1920, 1080}}, 1},
      {{"Virtual-2", {}}, std::nullopt},
      {{"Virtual-2", {5000, 0, 100, 100}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wayland::display_of_output(displays, c.output), c.want) << c.output.name << " " << c.output.rect.x;
}

// sway's IPC: "i3-ipc", the payload's length and the message type, each a
// 32-bit number in the host's order, then the payload; the answer alike.
class SwayStandIn {
 public:
  explicit SwayStandIn(std::string answer) : dir_("sway-ipc"), answer_(std::move(answer)) {
    path_ = (dir_.path() / "ipc.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char header[14];
      std::size_t got = 0;
      while (got < sizeof(header)) {
        const ssize_t n = ::recv(c, header + got, sizeof(header) - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::memcpy(&asked_, header + 10, 4);
      if (answer_ != "silent") {
        std::string reply(header, 6);
        const std::uint32_t size = static_cast<std::uint32_t>(answer_.size());
        reply.append(reinterpret_cast<const char*>(&size), 4).append(header + 10, 4).append(answer_);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        char byte;
        (void)::recv(c, &byte, 1, 0);  // until the client gives up
      }
      ::close(c);
    });
  }
  ~SwayStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  std::uint32_t asked() const { return asked_; }

 private:
  testing::ScratchDir dir_;
  std::string answer_, path_;
  int fd_ = -1;
  std::thread thread_;
  std::uint32_t asked_ = 0;
};

TEST(FocusedOutput, SwayIsAskedForItsOutputsOverItsSocket) {
  {
    SwayStandIn sway(kTwoOutputs);
    auto found = wayland::sway_focused_output(sway.path(), 5000ms);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "HEADLESS-2");
    EXPECT_EQ(sway.asked(), 3u) << "not GET_OUTPUTS";
  }
  // One that never answers is given up at the limit.
  SwayStandIn silent("silent");
  EXPECT_FALSE(wayland::sway_focused_output(silent.path(), 200ms));
  EXPECT_FALSE(wayland::sway_focused_output("/nonexistent/sway.sock", 200ms));
}

// A Wayland display that takes the connection and never answers (no one
// accepts it) is given up at the limit; none named, none asked.
TEST(FocusedOutput, AWaylandDisplayThatNeverAnswersListsNoOutputs) {
  testing::ScratchDir dir("wayland-display");
  const std::string path = (dir.path() / "wayland-silent").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const char* was = std::getenv("WAYLAND_DISPLAY");
  const std::string before = was ? was : "";
  ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
  EXPECT_TRUE(wayland::wayland_outputs(200ms).empty());
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_TRUE(wayland::wayland_outputs(200ms).empty());
  if (was) ::setenv("WAYLAND_DISPLAY", before.c_str(), 1);
  ::close(fd);
}

// XWayland's side: the pointer seen over an X11 window, or not seen.
struct XWaylandPointer : ScreenService {
  std::optional<ScreenPoint> over_window;
  ScreenPoint last_seen{100, 100};
  Result<std::vector<ScreenDisplay>> list_displays() override {
    return std::vector<ScreenDisplay>{{"HEADLESS-1", 0, 0, 1920, 1080}, {"HEADLESS-2", 1920, 0, 1920, 1080}};
  }
  Result<CapturedImage> capture_rect(const ScreenRect&) override { return fail("none"); }
  Result<ScreenRect> work_area() override { return fail("none"); }
  Result<std::optional<ScreenRect>> active_window_frame() override { return std::nullopt; }
  Result<ScreenPoint> pointer_position() override { return last_seen; }
  Result<std::optional<ScreenPoint>> pointer_over_window() override { return over_window; }
  void flush_compositor() override {}
};

TEST(FocusedOutput, OverAWaylandWindowTheOverlayGoesToTheCompositorsFocusedOutput) {
  const ScreenDisplay left{"HEADLESS-1", 0, 0, 1920, 1080}, right{"HEADLESS-2", 1920, 0, 1920, 1080};
  const ScreenDisplay both{"", 0, 0, 3840, 1080};
  struct Case {
    const char* what;
    std::optional<ScreenPoint> over_window;
    std::optional<wayland::FocusedOutput> focused;
    ScreenPoint want;
    ScreenDisplay overlay;
  } cases[] = {
      {"over an X11 window", ScreenPoint{300, 400}, wayland::FocusedOutput{"HEADLESS-2", {}}, {300, 400}, left},
      {"over a Wayland window", std::nullopt, wayland::FocusedOutput{"HEADLESS-2", {}}, {1920 + 960, 540}, right},
      // Nothing tells the output: the overlay covers both, over the
      // picture of both, and the user drags on the one they mean.
      {"the compositor says nothing", std::nullopt, std::nullopt, {100, 100}, both},
      {"an output X11 does not show", std::nullopt, wayland::FocusedOutput{"DP-9", {}}, {100, 100}, both},
  };
  for (const auto& c : cases) {
    auto x11 = std::make_unique<XWaylandPointer>();
    x11->over_window = c.over_window;
    wayland::PortalScreenService screen(std::move(x11), "", 1000ms, nullptr, [&] { return c.focused; });
    auto at = screen.pointer_position();
    ASSERT_TRUE(at) << c.what;
    EXPECT_EQ(*at, c.want) << c.what;
    auto working = screen.working_point();
    ASSERT_TRUE(working) << c.what;
    auto displays = screen.list_displays();
    ASSERT_TRUE(displays) << c.what;
    EXPECT_EQ(overlay_place(*displays, *working), c.overlay) << c.what;
  }
  // Where X11 itself is the desktop, the pointer is known wherever it is,
  // over a window or over none.
  XWaylandPointer x11;
  auto working = x11.working_point();
  ASSERT_TRUE(working);
  EXPECT_EQ(*working, (std::optional<ScreenPoint>{ScreenPoint{100, 100}}));
}

TEST(FocusedOutput, AnOverlayWhoseOutputIsNotKnownCoversTheBoxAroundEveryDisplay) {
  const ScreenDisplay a{"A", 0, 0, 1920, 1080}, b{"B", 1920, -200, 1280, 1024}, c{"C", -1024, 600, 1024, 768};
  struct Case {
    const char* what;
    std::vector<ScreenDisplay> displays;
    std::optional<ScreenPoint> at;
    std::optional<ScreenDisplay> want;
  } cases[] = {
      {"the display that holds the place", {a, b}, ScreenPoint{2000, 0}, b},
      {"a place on none", {a, b}, ScreenPoint{5000, 5000}, a},
      {"one display, place unknown", {b}, std::nullopt, b},
      {"two of different sizes, one higher", {a, b}, std::nullopt, ScreenDisplay{"", 0, -200, 3200, 1280}},
      {"three, one left of the first", {a, b, c}, std::nullopt, ScreenDisplay{"", -1024, -200, 4224, 1568}},
      {"no displays", {}, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(overlay_place(k.displays, k.at), k.want) << k.what;
}

}  // namespace
}  // namespace qarn
