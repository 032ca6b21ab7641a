#pragma once
// The PRIMARY selection and the focused window's class on X11, on a
// connection of their own so that the grab's thread never touches GTK's.
#include <memory>

#include "platform/selection.hpp"

namespace qarn::platform::x11 {

class X11SelectionReader : public SelectionReader {
 public:
  // On a Wayland session (XWayland), a selection that the compositor's
  // window manager owns is a Wayland window's, passed across: the user's
  // clicks and keys there never reach X11, so X11 input says nothing of
  // whether it was cleared, and the clear rule is kept for selections that
  // X11 clients own.
  static Result<std::unique_ptr<X11SelectionReader>> create(const char* display_name = nullptr,
                                                            bool wayland_session = false);
  ~X11SelectionReader() override;

  Result<std::optional<std::string>> read_primary_selection(std::chrono::milliseconds limit) override;
  bool focused_window_is_terminal() override;

  struct Impl;

 private:
  explicit X11SelectionReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
