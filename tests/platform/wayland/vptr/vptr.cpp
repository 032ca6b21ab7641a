// A pointer moved through the compositor, as a mouse would move it: a
// virtual pointer (zwlr_virtual_pointer_v1) placed at absolute points of
// the desktop's layout. `vptr WIDTH HEIGHT` (the layout's size) reads lines
// "move X Y" on standard input and answers "ok" to each once the compositor
// has seen it, or "error WHY".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <wayland-client.h>

#include "../wl_globals.hpp"

namespace {

// The two interfaces, from their protocol's messages.
extern const wl_interface pointer_interface;
const wl_interface* manager_create_types[] = {&wl_seat_interface, &pointer_interface};
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", manager_create_types},
                                       {"destroy", "", no_types}};
const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};
const wl_message pointer_requests[] = {{"motion", "uff", no_types},         {"motion_absolute", "uuuuu", no_types},
                                       {"button", "uuu", no_types},         {"axis", "uuf", no_types},
                                       {"frame", "", no_types},             {"axis_source", "u", no_types},
                                       {"axis_stop", "uu", no_types},       {"axis_discrete", "uufi", no_types},
                                       {"destroy", "", no_types}};
const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};
enum { kMotionAbsolute = 1, kFrame = 4, kDestroy = 8 };

struct Globals {
  wl_seat* seat = nullptr;
  wl_proxy* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, "wl_seat") == 0 && !g->seat)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, manager_interface.name) == 0)
    g->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("error usage: vptr WIDTH HEIGHT");
    return 2;
  }
  const auto width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  Globals g;
  const auto [display, registry] = connect_with_globals(g, registry_listener);
  if (!display) return 1;
  if (!g.seat || !g.manager) {
    std::puts("error the compositor offers no virtual pointer");
    return 1;
  }
  wl_proxy* pointer = wl_proxy_marshal_constructor(g.manager, 0, &pointer_interface, g.seat, nullptr);
  wl_display_roundtrip(display);
  uint32_t time = 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    long x = -1, y = -1;
    in >> verb >> x >> y;
    if (verb != "move" || x < 0 || y < 0 || static_cast<unsigned long>(x) >= width ||
        static_cast<unsigned long>(y) >= height) {
      std::printf("error cannot do %s\n", line.c_str());
      std::fflush(stdout);
      continue;
    }
    wl_proxy_marshal(pointer, kMotionAbsolute, time++, static_cast<uint32_t>(x), static_cast<uint32_t>(y), width,
                     height);
    wl_proxy_marshal(pointer, kFrame);
    wl_display_roundtrip(display);
    std::puts("ok");
    std::fflush(stdout);
  }
  wl_proxy_marshal(pointer, kDestroy);
  wl_proxy_destroy(pointer);
  wl_seat_destroy(g.seat);
  wl_proxy_destroy(g.manager);
  wl_registry_destroy(registry);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
