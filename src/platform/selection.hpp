#pragma once
// The text the user has selected, read without a key press: on X11 the
// selected text is the PRIMARY selection, so reading it leaves the
// application in front and the clipboard alone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::platform {

class SelectionReader {
 public:
  virtual ~SelectionReader() = default;
  // PRIMARY's text; nullopt when no program owns PRIMARY; the empty text
  // when its owner still holds a selection that the user has cleared since
  // (which counts as nothing selected). An error text when its owner gave no
  // text within limit.
  virtual Result<std::optional<std::string>> read_primary_selection(std::chrono::milliseconds limit) = 0;
  // Whether the window with the input focus belongs to a terminal emulator:
  // there a simulated Ctrl+C interrupts the running job instead of copying.
  virtual bool focused_window_is_terminal() = 0;
};

// Whether a window's class (WM_CLASS: instance and class name) names a
// terminal emulator.
bool is_terminal_class(std::string_view instance, std::string_view class_name);

}  // namespace qarn::platform
