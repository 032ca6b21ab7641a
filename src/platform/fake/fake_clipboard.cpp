#include "platform/fake/fake_clipboard.hpp"

namespace qarn::platform::fake {

Result<std::string> FakeClipboard::read_clipboard_text() {
  std::lock_guard lock(mutex_);
  if (!text_) return fail(error_);
  return *text_;
}

void FakeClipboard::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void FakeClipboard::set_non_text(std::string read_error) {
  std::lock_guard lock(mutex_);
  text_.reset();
  error_ = std::move(read_error);
}

}  // namespace qarn::platform::fake
