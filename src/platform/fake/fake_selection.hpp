#pragma once
// A selection without a desktop, for tests: the test says who owns PRIMARY,
// what it holds and whether a terminal has the focus.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/selection.hpp"

namespace qarn::platform::fake {

class FakeSelectionReader : public SelectionReader {
 public:
  Result<std::optional<std::string>> read_primary_selection(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex_);
    limits_.push_back(limit);
    if (failure_) return fail(*failure_);
    return primary_;
  }
  bool focused_window_is_terminal() override {
    std::lock_guard lock(mutex_);
    return terminal_;
  }

  // nullopt: nobody owns PRIMARY.
  void set_primary(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(text);
    failure_.reset();
  }
  // PRIMARY is owned, but its owner gives no text.
  void fail_primary(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  void set_terminal_focused(bool yes) {
    std::lock_guard lock(mutex_);
    terminal_ = yes;
  }
  std::vector<std::chrono::milliseconds> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> primary_;
  std::optional<std::string> failure_;
  bool terminal_ = false;
  std::vector<std::chrono::milliseconds> limits_;
};

}  // namespace qarn::platform::fake
