// Keys typed through the compositor, as a keyboard would type them: a
// virtual keyboard (zwp_virtual_keyboard_v1) with one keymap, made once,
// so the keycodes that X11 grabs were registered for stay where they are
// (a client that sends a new keymap for every key moves them). Reads lines
// on standard input: "press NAME", "release NAME" (X keysym names:
// Control_L, Alt_L, t, Escape), "type NAME" (press and release), "combo
// A+B+C" (pressed in order, released in reverse); answers "ok" or "error
// WHY" to each, after the compositor has seen it. Where the compositor
// offers no virtual keyboard, KWin's fake input types them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "../wl_globals.hpp"
#include <xkbcommon/xkbcommon.h>

namespace {

// The two interfaces, from their protocol's messages.
extern const wl_interface keyboard_interface;
const wl_interface* manager_create_types[] = {&wl_seat_interface, &keyboard_interface};
const wl_message manager_requests[] = {{"create_virtual_keyboard", "on", manager_create_types}};
const wl_interface manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, nullptr};
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr};
const wl_message keyboard_requests[] = {
    {"keymap", "uhu", no_types}, {"key", "uuu", no_types}, {"modifiers", "uuuu", no_types}, {"destroy", "", no_types}};
const wl_interface keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, nullptr};
enum { kKeymap = 0, kKey = 1, kModifiers = 2 };

// KWin offers no virtual keyboard to clients, but its fake input
// (org_kde_kwin_fake_input), whose keys (since version 4) come with the
// compositor's own keymap.
const wl_message fake_requests[] = {
    {"authenticate", "ss", no_types},      {"pointer_motion", "ff", no_types},
    {"button", "uu", no_types},            {"axis", "uf", no_types},
    {"touch_down", "2uff", no_types},      {"touch_motion", "2uff", no_types},
    {"touch_up", "2u", no_types},          {"touch_cancel", "2", no_types},
    {"touch_frame", "2", no_types},        {"pointer_motion_absolute", "3ff", no_types},
    {"keyboard_key", "4uu", no_types}};
const wl_interface fake_interface = {"org_kde_kwin_fake_input", 4, 11, fake_requests, 0, nullptr};
enum { kFakeAuthenticate = 0, kFakeKey = 10 };

struct Globals {
  wl_seat* seat = nullptr;
  wl_proxy* manager = nullptr;
  wl_proxy* fake = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, "wl_seat") == 0 && !g->seat)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, manager_interface.name) == 0)
    g->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
  if (std::strcmp(interface, fake_interface.name) == 0 && version >= 4 && !g->fake)
    g->fake = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &fake_interface, 4));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

int main() {
  Globals g;
  const auto [display, registry] = connect_with_globals(g, registry_listener);
  if (!display) return 1;
  if (!g.seat || (!g.manager && !g.fake)) {
    std::puts("error the compositor offers no virtual keyboard");
    return 1;
  }
  wl_proxy* keyboard =
      g.manager ? wl_proxy_marshal_constructor(g.manager, 0, &keyboard_interface, g.seat, nullptr) : nullptr;
  if (!keyboard) wl_proxy_marshal(g.fake, kFakeAuthenticate, "qarn-test-vkbd", "the desktop tests type keys");

  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (!text) {
    std::puts("error no keymap");
    return 1;
  }
  const size_t size = std::strlen(text) + 1;
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) {
    std::puts("error no keymap file");
    return 1;
  }
  if (keyboard) wl_proxy_marshal(keyboard, kKeymap, XKB_KEYMAP_FORMAT_TEXT_V1, fd, static_cast<uint32_t>(size));
  wl_display_roundtrip(display);
  xkb_state* state = xkb_state_new(keymap);

  // The evdev code of a keysym name: the first keycode whose first level gives it.
  auto code_of = [&](const std::string& name) -> int {
    xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) return -1;
    for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms) >= 1 && syms[0] == sym)
        return static_cast<int>(k) - 8;
    }
    return -1;
  };
  uint32_t time = 1;
  auto send = [&](int code, bool down) {
    if (!keyboard) {
      wl_proxy_marshal(g.fake, kFakeKey, static_cast<uint32_t>(code), down ? 1u : 0u);
      return;
    }
    wl_proxy_marshal(keyboard, kKey, time++, static_cast<uint32_t>(code), down ? 1u : 0u);
    xkb_state_update_key(state, static_cast<xkb_keycode_t>(code + 8), down ? XKB_KEY_DOWN : XKB_KEY_UP);
    wl_proxy_marshal(keyboard, kModifiers, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                     xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                     xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                     xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    std::vector<std::string> keys;
    if (verb == "combo") {
      std::stringstream parts(arg);
      for (std::string k; std::getline(parts, k, '+');) keys.push_back(k);
    } else {
      keys.push_back(arg);
    }
    std::vector<int> codes;
    for (const auto& k : keys) codes.push_back(code_of(k));
    bool known = !codes.empty();
    for (int c : codes) known = known && c >= 0;
    if (!known) {
      std::printf("error unknown key in %s\n", line.c_str());
      std::fflush(stdout);
      continue;
    }
    if (verb == "press" || verb == "type" || verb == "combo")
      for (int c : codes) send(c, true);
    if (verb == "release" || verb == "type" || verb == "combo")
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) send(*it, false);
    wl_display_roundtrip(display);
    std::puts("ok");
    std::fflush(stdout);
  }
  // Everything let go of, so that the leak checker's report at exit is of
  // leaks only.
  xkb_state_unref(state);
  std::free(text);
  close(fd);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
  if (keyboard) wl_proxy_destroy(keyboard);
  wl_seat_destroy(g.seat);
  if (g.manager) wl_proxy_destroy(g.manager);
  if (g.fake) wl_proxy_destroy(g.fake);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
