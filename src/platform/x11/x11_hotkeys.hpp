#pragma once
// Global hot keys on X11: passive grabs of the key on the root window, one
// per state of CapsLock and NumLock, on a connection and thread of their own
// so that a press is heard whatever GTK's main loop is doing.
#include <memory>

#include "platform/hotkeys.hpp"
#include "util/result.hpp"

namespace qarn::platform::x11 {

class X11HotkeyService : public HotkeyService {
 public:
  // Opens its own connection to display_name (null: $DISPLAY).
  static Result<std::unique_ptr<X11HotkeyService>> create(const char* display_name = nullptr);
  ~X11HotkeyService() override;

  Status register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler) override;
  Status unregister_all_hotkeys() override;

  struct Impl;

 private:
  explicit X11HotkeyService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
