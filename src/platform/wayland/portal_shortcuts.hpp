#pragma once
// Global shortcuts on a Wayland session. Where the session bus offers the
// GlobalShortcuts portal, each shortcut is bound through it: a session of
// its own, the user's combination as the preferred trigger and its name as
// the description; an activation calls the handler as an X11 press would.
// A combination the desktop refuses, leaves unset or binds to other keys is
// refused. Where no portal offers it, the X11 grabs stay, which XWayland
// delivers only while an X11 window has the focus: the service says so.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/hotkeys.hpp"
#include "util/result.hpp"

namespace qarn::platform::wayland {

// How long binding may take: a desktop may ask the user first.
inline constexpr std::chrono::milliseconds kBindLimit{30000};

class PortalShortcutService : public HotkeyService {
 public:
  // Fails when the bus (the session bus, or the one at address) offers no
  // GlobalShortcuts portal.
  static Result<std::unique_ptr<PortalShortcutService>> create(const char* bus_address = nullptr,
                                                               std::chrono::milliseconds limit = kBindLimit);
  ~PortalShortcutService() override;

  Status register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler) override;
  Status register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler,
                               std::string_view name, std::string_view description) override;
  Status unregister_all_hotkeys() override;
  // As register_named_hotkey; `unbound` says the desktop answered without
  // binding it (it left it out of its answer, gave it no trigger, or made
  // no session for it).
  Status bind_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler,
                           std::string_view name, std::string_view description, bool& unbound);

  struct Impl;

 private:
  explicit PortalShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The trigger text the GlobalShortcuts portal takes for a combination:
// CTRL+ALT+z.
std::string portal_trigger(std::uint32_t modifiers, std::uint8_t key);

// The combination a desktop's trigger description names ("Ctrl+Alt+Z",
// "CTRL+ALT+z", "Meta+Z" ...): modifiers and letter; nothing when it names
// something else or cannot be read.
struct Combination {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;
  bool operator==(const Combination&) const = default;
};
std::optional<Combination> read_trigger_description(std::string_view text);

// What the user is told beside each shortcut when only X11 windows deliver
// them.
inline constexpr const char* kX11OnlyShortcutsText =
    "On this Wayland desktop the shortcuts reach Qarn only while an X11 window has the focus. The tray icon and "
    "main's own buttons always work, and starting Qarn again brings main forward (a custom shortcut of your desktop "
    "can run it).";

// What the user is told beside a shortcut the portal left unbound and the
// X11 grab took instead.
std::string x11_grab_text(std::uint32_t modifiers, std::uint8_t key);

// The portal's shortcuts, and X11 grabs for those it leaves unbound (a
// desktop that binds none: KDE's answered an empty list), as where no
// portal exists; each says which reached the program how.
class PortalAndX11Hotkeys : public HotkeyService {
 public:
  PortalAndX11Hotkeys(std::unique_ptr<PortalShortcutService> portal, std::unique_ptr<HotkeyService> x11);
  Status register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler) override;
  Status register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler,
                               std::string_view name, std::string_view description) override;
  Status unregister_all_hotkeys() override;
  std::optional<std::string> reach_limit_of(std::uint32_t id) const override;

 private:
  std::unique_ptr<PortalShortcutService> portal_;
  std::unique_ptr<HotkeyService> x11_;
  mutable std::mutex mutex_;
  // The grabbed ones by id, with what is said of each.
  std::map<std::uint32_t, std::string> grabbed_;
};

// The X11 grabs with that limit said.
class X11OnlyHotkeys : public HotkeyService {
 public:
  explicit X11OnlyHotkeys(std::unique_ptr<HotkeyService> x11) : x11_(std::move(x11)) {}
  Status register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler) override {
    return x11_->register_hotkey(modifiers, key, id, std::move(handler));
  }
  Status unregister_all_hotkeys() override { return x11_->unregister_all_hotkeys(); }
  std::optional<std::string> reach_limit() const override { return kX11OnlyShortcutsText; }

 private:
  std::unique_ptr<HotkeyService> x11_;
};

}  // namespace qarn::platform::wayland
