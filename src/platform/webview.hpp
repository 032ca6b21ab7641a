#pragma once
// What a desktop backend needs from the core to host the interface: the page
// server, the receiver of page calls and the link opener. The backend itself
// knows nothing of commands, grants or assets.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"
#include "util/result.hpp"

namespace qarn::platform {

struct ServedPage {
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // sent as Content-Security-Policy
};

// One call of a page: {cmd, args} as JSON text, and its one answer.
struct PageMessage {
  std::shared_ptr<Window> window;
  std::string message_json;
  // From a page of our own scheme, in the view's main frame.
  bool local = false;
  // ok: the value's JSON text; otherwise the error text. Any thread.
  std::function<void(bool ok, std::string text)> reply;
};

struct WebViewOptions {
  bool acceleration_off = false;
  std::vector<std::string> args;    // for a restart: the launch arguments
  std::filesystem::path data_dir;   // web storage of the views
  std::filesystem::path cache_dir;  // the views' caches
  // Called on the event-loop thread for every request of the page scheme.
  std::function<Result<ServedPage>(const std::string& path)> serve;
  std::function<void(PageMessage)> on_message;
  // A link the user followed to another origin; the core decides.
  std::function<void(const std::string& uri)> open_link;
  // A JSON object whose keys the document-start script adds to
  // window.__QARN__ beside the label (written by the JSON writer: data only).
  std::string page_globals = "{}";
  // The display or the session bus went away, which ends the program: why,
  // already said on standard error. ending_now: the process ends when this
  // returns (the X server is gone); otherwise the quit follows (a lost
  // session bus sends the logout's SIGTERM). On any thread.
  std::function<void(std::string_view why, bool ending_now)> on_desktop_lost;
};

// The page scheme; pages load from kPageScheme://localhost/.
inline constexpr const char* kPageScheme = "qarn-app";
inline constexpr const char* kPageOrigin = "qarn-app://localhost";

}  // namespace qarn::platform
