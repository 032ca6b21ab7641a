// A pointer moved through the compositor, as a mouse would move it: a
// virtual pointer (zwlr_virtual_pointer_v1) placed at absolute points of
// the desktop's layout. `vptr WIDTH HEIGHT` (the layout's size) reads lines
// "move X Y" on standard input and answers "ok" to each once the compositor
// has seen it, or "error WHY". Where the compositor offers no virtual
// pointer, KWin's fake input moves it.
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
// One entry per argument of "?on": the seat, which may be null, and the new pointer object. The
// extern declaration above lets this table name pointer_interface before its definition.
const wl_interface* manager_create_types[] = {&wl_seat_interface, &pointer_interface};
// Shared by the messages that carry no typed object. One entry is needed per argument, so the
// table must be as long as the longest such signature, the five of "uuuuu".
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", manager_create_types},
                                       {"destroy", "", no_types}};
const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};
// A request's place in this array is the opcode that is sent, so even requests that are not used
// here must stay, in the protocol's order.
const wl_message pointer_requests[] = {{"motion", "uff", no_types},   {"motion_absolute", "uuuuu", no_types},
                                       {"button", "uuu", no_types},   {"axis", "uuf", no_types},
                                       {"frame", "", no_types},       {"axis_source", "u", no_types},
                                       {"axis_stop", "uu", no_types}, {"axis_discrete", "uufi", no_types},
                                       {"destroy", "", no_types}};
const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};
// Indexes into pointer_requests.
enum { kMotionAbsolute = 1, kFrame = 4, kDestroy = 8 };

// KWin's fake input (org_kde_kwin_fake_input) takes absolute points of its
// layout since version 3.
const wl_message fake_requests[] = {{"authenticate", "ss", no_types}, {"pointer_motion", "ff", no_types},
                                    {"button", "uu", no_types},       {"axis", "uf", no_types},
                                    {"touch_down", "2uff", no_types}, {"touch_motion", "2uff", no_types},
                                    {"touch_up", "2u", no_types},     {"touch_cancel", "2", no_types},
                                    {"touch_frame", "2", no_types},   {"pointer_motion_absolute", "3ff", no_types}};
// A leading digit in a signature is the version that brought the request; the last one, at index
// 9, needs the 3 given here.
const wl_interface fake_interface = {"org_kde_kwin_fake_input", 3, 10, fake_requests, 0, nullptr};
enum { kFakeAuthenticate = 0, kFakeMotionAbsolute = 9 };

// Filled by on_global while connect_with_globals waits; a member stays null when the compositor
// does not offer that global.
struct Globals {
  wl_seat* seat = nullptr;
  wl_proxy* manager = nullptr;
  wl_proxy* fake = nullptr;
};

// Runs once per announced global. Binding above the announced version is a protocol error, hence
// the check for 3 before the fake input is bound.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, "wl_seat") == 0 && !g->seat)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, manager_interface.name) == 0)
    g->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
  if (std::strcmp(interface, fake_interface.name) == 0 && version >= 3 && !g->fake)
    g->fake = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &fake_interface, 3));
}
// Nothing to do, but libwayland aborts on a null listener entry when its event arrives.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("error usage: vptr WIDTH HEIGHT");
    return 2;
  }
  // Text that is no number gives 0, and every move is then refused.
  const auto width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  Globals g;
  const auto [display, registry] = connect_with_globals(g, registry_listener);
  // The "error" line has already been printed by connect_with_globals.
  if (!display) return 1;
  if (!g.seat || (!g.manager && !g.fake)) {
    std::puts("error the compositor offers no virtual pointer");
    return 1;
  }
  // Opcode 0 is create_virtual_pointer; the last null holds the place of the new object's id.
  wl_proxy* pointer =
      g.manager ? wl_proxy_marshal_constructor(g.manager, 0, &pointer_interface, g.seat, nullptr) : nullptr;
  if (!pointer) wl_proxy_marshal(g.fake, kFakeAuthenticate, "qarn-test-vptr", "the desktop tests move the pointer");
  wl_display_roundtrip(display);
  uint32_t time = 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    // A missing coordinate keeps -1 and is refused: "move 5" leaves y at -1.
    long x = -1, y = -1;
    in >> verb >> x >> y;
    if (verb != "move" || x < 0 || y < 0 || static_cast<unsigned long>(x) >= width ||
        static_cast<unsigned long>(y) >= height) {
      std::printf("error cannot do %s\n", line.c_str());
      // Output to a pipe is buffered, so without the flush a caller waiting for its answer would
      // hang.
      std::fflush(stdout);
      continue;
    }
    if (pointer) {
      // The point goes with its extents: x 960 of width 1920 is the middle.
      wl_proxy_marshal(pointer, kMotionAbsolute, time++, static_cast<uint32_t>(x), static_cast<uint32_t>(y), width,
                       height);
      wl_proxy_marshal(pointer, kFrame);
    } else {
      // Fixed point with 8 fractional bits: 100 is sent as 25600.
      wl_proxy_marshal(g.fake, kFakeMotionAbsolute, wl_fixed_from_int(static_cast<int>(x)),
                       wl_fixed_from_int(static_cast<int>(y)));
    }
    // Requests are only queued until now; this sends them and waits until the compositor has
    // handled them.
    wl_display_roundtrip(display);
    std::puts("ok");
    std::fflush(stdout);
  }
  if (pointer) {
    // The request ends the compositor's object, the next call frees the client's proxy.
    wl_proxy_marshal(pointer, kDestroy);
    wl_proxy_destroy(pointer);
  }
  wl_seat_destroy(g.seat);
  if (g.manager) wl_proxy_destroy(g.manager);
  if (g.fake) wl_proxy_destroy(g.fake);
  wl_registry_destroy(registry);
  // Sends the queued destroy request before the connection closes.
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
