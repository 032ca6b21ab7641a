#pragma once
// The PRIMARY selection and the focused window's class on X11, on a
// connection of their own so that the grab's thread never touches GTK's.
#include <memory>

#include "platform/selection.hpp"

namespace qarn::platform::x11 {

class X11SelectionReader : public SelectionReader {
 public:
  static Result<std::unique_ptr<X11SelectionReader>> create(const char* display_name = nullptr);
  ~X11SelectionReader() override;

  Result<std::optional<std::string>> read_primary_selection(std::chrono::milliseconds limit) override;
  bool focused_window_is_terminal() override;

  struct Impl;

 private:
  explicit X11SelectionReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
