/*
 * Keeps the clipboard text, its scripted errors and the state of the watch behind one mutex, with
 * one condition variable serving both directions: it wakes the watcher when a change is announced
 * or the watch ends, and wakes the test when the watcher is back waiting. Setting or writing a
 * text does not itself wake the watcher.
 */
#include "platform/fake/fake_clipboard.hpp"

namespace qarn::platform::fake {

// Holds no state of its own: the change count and the end flag live in the clipboard, which must
// therefore outlive it.
class FakeClipboard::Watch : public ClipboardWatch {
 public:
  explicit Watch(FakeClipboard& c) : c_(c) {}
  bool wait_for_change() override {
    std::unique_lock lock(c_.mutex_);
    // Set under the lock that the wait gives up, so wait_changes_taken sees it only once this
    // thread really waits.
    c_.watcher_waiting_ = true;
    c_.cv_.notify_all();
    c_.cv_.wait(lock, [&] { return c_.pending_changes_ > 0 || c_.watch_ended_; });
    c_.watcher_waiting_ = false;
    // The end wins over changes still pending. Otherwise one call takes one change, so three
    // announcements let three waits return true.
    if (c_.watch_ended_) return false;
    --c_.pending_changes_;
    return true;
  }
  void stop() override { c_.end_watch(); }

 private:
  FakeClipboard& c_;
};

Result<std::string> FakeClipboard::read_clipboard_text() {
  std::lock_guard lock(mutex_);
  if (!text_) return fail(error_);
  return *text_;
}

Status FakeClipboard::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The failure is used up here, before the text and the log of writes are touched.
  if (write_failure_) {
    auto e = std::move(*write_failure_);
    write_failure_.reset();
    return fail(std::move(e));
  }
  writes_.push_back(text);
  text_ = text;
  return {};
}

Result<std::unique_ptr<ClipboardWatch>> FakeClipboard::watch_clipboard() {
  std::lock_guard lock(mutex_);
  if (watch_failure_) return fail(*watch_failure_);
  return std::unique_ptr<ClipboardWatch>(std::make_unique<Watch>(*this));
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

std::vector<std::string> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void FakeClipboard::fail_next_write(std::string text) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(text);
}

void FakeClipboard::fail_watch(std::string text) {
  std::lock_guard lock(mutex_);
  watch_failure_ = std::move(text);
}

void FakeClipboard::notify_change() {
  std::lock_guard lock(mutex_);
  ++pending_changes_;
  cv_.notify_all();
}

void FakeClipboard::end_watch() {
  std::lock_guard lock(mutex_);
  watch_ended_ = true;
  cv_.notify_all();
}

bool FakeClipboard::wait_changes_taken(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Both conditions are needed: the count reaches zero as soon as the last change is taken, while
  // the watcher may still be handling it; only its next wait shows that it has finished.
  return cv_.wait_for(lock, limit, [&] { return pending_changes_ == 0 && watcher_waiting_; });
}

}  // namespace qarn::platform::fake
