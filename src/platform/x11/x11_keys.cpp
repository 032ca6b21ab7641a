/*
 * Presses and releases keys through XTest as if typed, and remembers in held which ones it has
 * down. simulate_key and release_held_keys go through send, which keeps that set in step, and the
 * destructor lets go of what is left. The mutex covers the connection and the set, so these calls
 * may come from several threads.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include "platform/x11/x11_keys.hpp"

#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

namespace qarn::platform::x11 {

namespace {

KeySym keysym_of(std::uint16_t vk) {
  switch (vk) {
    case kVkShift:
      return XK_Shift_L;
    case kVkControl:
      return XK_Control_L;
    case kVkAlt:
      return XK_Alt_L;
    case kVkLeftWin:
      return XK_Super_L;
    default:
      break;
  }
  // 'C' is two past 'A' and gives XK_c: the unshifted symbol, so a capital needs a separate Shift
  // press.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  return NoSymbol;
}

}  // namespace

struct X11KeySimulator::Impl {
  Display* display = nullptr;
  std::mutex mutex;
  std::set<KeyCode> held;
  std::set<KeyCode> modifier_keys;

  ~Impl() {
    if (display) XCloseDisplay(display);
  }

  void send(KeyCode code, bool press) {
    XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
    if (press) {
      held.insert(code);
    } else {
      held.erase(code);
    }
  }

  bool other_keys_down() {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // The server's map has one bit per keycode, and keycodes begin at 8: code 38 is bit 6 of byte
    // 4. Modifiers do not count, so a held Ctrl delays nobody.
    for (int code = 8; code < 256; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      if (!modifier_keys.count(static_cast<KeyCode>(code))) return true;
    }
    return false;
  }
};

Result<std::unique_ptr<X11KeySimulator>> X11KeySimulator::create(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return fail("XOpenDisplay", "cannot open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->display, &event_base, &error_base, &major, &minor)) {
    return fail("XTest", "the X server has no XTEST extension");
  }
  if (XModifierKeymap* map = XGetModifierMapping(impl->display)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      // Zero marks an unused slot in the map.
      if (map->modifiermap[i] != 0) impl->modifier_keys.insert(map->modifiermap[i]);
    }
    XFreeModifiermap(map);
  }
  return std::unique_ptr<X11KeySimulator>(new X11KeySimulator(std::move(impl)));
}

X11KeySimulator::X11KeySimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11KeySimulator::~X11KeySimulator() {
  if (impl_) release_held_keys();
}

Status X11KeySimulator::simulate_key(std::uint16_t vk, KeyDirection direction) {
  std::lock_guard lock(impl_->mutex);
  KeySym sym = keysym_of(vk);
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->display, sym);
  if (code == 0) return fail("simulate key", fmt::format("no key for virtual key {:#04x}", vk));
  // A direction that is neither Press nor Release passes both tests, and the key is tapped.
  if (direction != KeyDirection::Release) impl_->send(code, true);
  if (direction != KeyDirection::Press) impl_->send(code, false);
  XSync(impl_->display, False);
  return {};
}

void X11KeySimulator::release_held_keys() {
  std::lock_guard lock(impl_->mutex);
  // A copy, as send erases from held while this walks.
  auto held = impl_->held;
  for (KeyCode code : held) impl_->send(code, false);
  XSync(impl_->display, False);
}

bool X11KeySimulator::wait_keys_released(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->other_keys_down()) return true;
    }
    // Checked after the keys, so even a limit of 0 looks once; the lock is free during the sleep.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qarn::platform::x11
