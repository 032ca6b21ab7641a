#pragma once
// The input helpers' start: the compositor the environment names, and the
// globals its registry offers, bound by the helper's own listener.
#include <cstdio>

#include <wayland-client.h>

struct Connected {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
};

// The display once its registry has been read into `globals`; no display
// (after the helper's "error" line) without a compositor.
template <class Globals>
Connected connect_with_globals(Globals& globals, const wl_registry_listener& listener) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::puts("error no Wayland display");
    return {};
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  wl_display_roundtrip(display);
  return {display, registry};
}
