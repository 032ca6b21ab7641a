#pragma once
// What the core asks of the desktop's windows. One implementation per
// backend (gtk for the desktop, fake for tests); the core never sees GTK.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qarn::platform {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The open window with this label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Hands an event to every web view of every open window; the payload is
  // JSON text and reaches the page as data.
  virtual Status deliver_event(std::string_view name, const std::string& payload_json) = 0;
  // Runs fn on the event-loop thread (at once when already there).
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
};

}  // namespace qarn::platform
