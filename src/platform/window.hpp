#pragma once
// What the core asks of the desktop's windows. One implementation per
// backend (gtk for the desktop, fake for tests); the core never sees GTK.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn::platform {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// One monitor's full rectangle in physical pixels of the virtual screen.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool primary = false;
};

// A window's configuration, field for field the framework's window keys.
// Sizes are logical pixels; the defaults are the framework's.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool shadow = true;
  bool resizable = true;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  bool operator==(const WindowConfig&) const = default;
};

struct CapturedImage;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  // Removes the window at once, without a close request.
  virtual Status destroy() = 0;
  // The user moves the window with the held mouse button.
  virtual Status start_dragging() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  // Physical pixels per logical pixel.
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::string> title() = 0;
  // What a full-screen window shows from the moment it maps until its page
  // has drawn (a picture of the screen it covers, taken before it opened);
  // nullptr: nothing. Kept until another is given or the window goes.
  virtual Status set_backdrop(std::shared_ptr<const CapturedImage> picture) {
    (void)picture;
    return {};
  }
};

// What the window-event handler hears. A close request is kept from closing
// the window by setting prevent_close.
struct WindowEvent {
  enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, Unfocused, ScaleFactorChanged, ThemeChanged };
  Kind kind;
  bool prevent_close = false;
};

using WindowEventHandler = std::function<void(const std::shared_ptr<Window>& window, WindowEvent& event)>;

// What a restarted process gets besides the launch arguments: descriptors it
// inherits at the same numbers, and variables added to its environment.
struct RestartHandOff {
  // The executable to start; empty: the running one. After an update the
  // program at the install path is the new one, while the running
  // executable's own path names the replaced tree.
  std::filesystem::path program;
  std::vector<int> fds;
  std::vector<std::pair<std::string, std::string>> env;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The open window with this label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Builds a window with its web view from config; it shows only when
  // config.visible says so.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  // Hands an event to every web view of every open window; the payload is
  // JSON text and reaches the page as data.
  virtual Status deliver_event(std::string_view name, const std::string& payload_json) = 0;
  // The same for the windows with one label only.
  virtual Status deliver_event_to(std::string_view label, std::string_view name, const std::string& payload_json) = 0;
  // Installed once at start; called on the event-loop thread.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // Opens an address with the desktop's default handler (never a shell).
  virtual Status open_external_uri(const std::string& uri) = 0;
  // Ends the event loop; the process exits with code.
  virtual void request_exit(int code) = 0;
  // Starts the same executable with the same arguments and hand_off, then
  // ends the loop with exit code 0. When the new process cannot be started
  // the error is answered and the loop goes on.
  virtual Status restart(const RestartHandOff& hand_off) = 0;
  // Runs fn on the event-loop thread (at once when already there).
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
};

}  // namespace qarn::platform
