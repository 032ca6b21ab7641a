#pragma once
// The desktop clipboard through GTK. Reads and writes run on the event-loop
// thread (GTK is not thread-safe); other threads post there and wait. Change
// notification comes from XFixes on a connection of its own.
#include <string>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/clipboard_ext.hpp"
#include "util/result.hpp"

namespace qarn::platform::gtk {

class GtkClipboard : public Clipboard, public ClipboardWriter, public ClipboardWatchSource {
 public:
  Result<std::string> read_clipboard_text() override;
  Status write_clipboard_text(const std::string& text) override;
  Result<std::unique_ptr<ClipboardWatch>> watch_clipboard() override;

 private:
  // Made on the thread that runs the main loop.
  std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace qarn::platform::gtk
