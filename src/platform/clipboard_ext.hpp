#pragma once
// What the shortcuts and the clipboard listener need of the clipboard
// beyond reading it: writing a text, and hearing that its contents changed.
// A backend that offers them places them beside its clipboard in Platform.
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/platform.hpp"
#include "util/result.hpp"

namespace qarn::platform {

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  // Replaces the clipboard's contents with text (the empty text included).
  virtual Status write_clipboard_text(const std::string& text) = 0;
};

// One subscription to clipboard changes, used by one thread.
class ClipboardWatch {
 public:
  virtual ~ClipboardWatch() = default;
  // Blocks until the clipboard's contents change; false once the watch has
  // ended (its connection closed or stop called).
  virtual bool wait_for_change() = 0;
  // Ends the watch; a waiting wait_for_change returns false. Any thread.
  virtual void stop() = 0;
};

class ClipboardWatchSource {
 public:
  virtual ~ClipboardWatchSource() = default;
  // An error text "{step} failed: {cause}" when the notification cannot be
  // set up.
  virtual Result<std::unique_ptr<ClipboardWatch>> watch_clipboard() = 0;
};

}  // namespace qarn::platform
