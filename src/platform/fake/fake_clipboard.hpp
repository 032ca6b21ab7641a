#pragma once
// A clipboard in memory, for tests: holds a text, or something that is not
// text (an image), in which case a read fails. It can also be written and
// watched; changes are announced only when a test calls notify_change.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/clipboard_ext.hpp"

namespace qarn::platform::fake {

class FakeClipboard : public Clipboard, public ClipboardWriter, public ClipboardWatchSource {
 public:
  Result<std::string> read_clipboard_text() override;
  Status write_clipboard_text(const std::string& text) override;
  Result<std::unique_ptr<ClipboardWatch>> watch_clipboard() override;

  void set_text(std::string text);
  // The clipboard holds no text; reads fail with this text.
  void set_non_text(std::string read_error = "The clipboard contents were not available in the requested format");
  // Texts written through write_clipboard_text, in order.
  std::vector<std::string> writes() const;
  // The next write fails with text and changes nothing.
  void fail_next_write(std::string text);
  // The next watch_clipboard fails with text.
  void fail_watch(std::string text);
  // Announces one change to the watch.
  void notify_change();
  // Ends the watch: its wait returns false.
  void end_watch();
  // Waits (at most limit) until every announced change has been taken and
  // the watcher waits again; false on time-out.
  bool wait_changes_taken(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  class Watch;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  std::string error_ = "The clipboard is empty";
  std::vector<std::string> writes_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> watch_failure_;
  int pending_changes_ = 0;
  bool watcher_waiting_ = false;
  bool watch_ended_ = false;
};

}  // namespace qarn::platform::fake
