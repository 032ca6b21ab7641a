#pragma once
// The session bus, never waited for without a bound. GDBus makes one
// connection per process, and a bus that takes the connection but never
// answers holds whoever asks for it (g_bus_get_sync) until it does, with no
// limit of its own; the event loop's thread would stop with it. Here the
// connection is made on a thread of its own: callers wait for it with a
// bound, and the event loop hears of it when it comes.
#include <gio/gio.h>

#include <chrono>
#include <functional>

#include "platform/wayland/portal.hpp"
#include "util/result.hpp"

namespace qarn::platform::wayland {

// How long a start waits for the session bus: a live one answers in
// milliseconds.
inline constexpr std::chrono::milliseconds kSessionBusLimit{3000};

// The session bus, waited for until `limit` after the connection was first
// asked for: once a bus has taken that long, every caller fails at once
// (NoAnswer) until it answers. A failed connection is tried again at the
// next call; a closed one is replaced.
Result<Bus> session_bus(std::chrono::milliseconds limit = kSessionBusLimit);

// Runs `then` with the bus on `context` (iterated by its thread) once a
// connection is made, asking for one where nobody has.
void when_session_bus(GMainContext* context, std::function<void(GDBusConnection*)> then);

// Sends what is still queued on the session bus, waiting `limit` at most;
// nothing where the bus was never reached.
void flush_session_bus(std::chrono::milliseconds limit);

}  // namespace qarn::platform::wayland
