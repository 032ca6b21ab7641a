#pragma once
// A clipboard in memory, for tests: holds a text, or something that is not
// text (an image), in which case a read fails.
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace qarn::platform::fake {

class FakeClipboard : public Clipboard {
 public:
  Result<std::string> read_clipboard_text() override;

  void set_text(std::string text);
  // The clipboard holds no text; reads fail with this text.
  void set_non_text(std::string read_error = "The clipboard contents were not available in the requested format");

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::string error_ = "The clipboard is empty";
};

}  // namespace qarn::platform::fake
