#include "platform/wayland/session_bus.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qarn::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
  GMainContext* context;
  std::function<void(GDBusConnection*)> then;
};

// The process's one connection, as GDBus keeps it.
struct Connection {
  std::mutex mutex;
  std::condition_variable changed;
  bool connecting = false;
  Clock::time_point started;
  // Attempts ended so far, so a waiter tells that its own ended.
  std::uint64_t ended = 0;
  GDBusConnection* bus = nullptr;
  std::string error;
  std::vector<Waiter> waiting;
};

// Lives as long as the process: a thread that connects may outlive every
// caller (a bus that never answers).
Connection& connection() {
  static auto* c = new Connection;
  return *c;
}

void hand_over(Waiter w, GDBusConnection* bus) {
  struct Call {
    std::function<void(GDBusConnection*)> then;
    GDBusConnection* bus;
  };
  auto* call = new Call{std::move(w.then), G_DBUS_CONNECTION(g_object_ref(bus))};
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->then(c->bus);
        return G_SOURCE_REMOVE;
      },
      call,
      [](gpointer data) {
        auto* c = static_cast<Call*>(data);
        g_object_unref(c->bus);
        delete c;
      });
  g_source_set_static_name(source, "qarn: session bus reached");
  g_source_attach(source, w.context);
  g_source_unref(source);
  g_main_context_unref(w.context);
}

void connect_on_own_thread() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  auto& c = connection();
  std::vector<Waiter> waiting;
  {
    std::lock_guard lock(c.mutex);
    c.connecting = false;
    ++c.ended;
    if (bus) {
      if (c.bus) g_object_unref(c.bus);
      c.bus = bus;
      waiting.swap(c.waiting);
    } else {
      c.error = raw && raw->message ? raw->message : "unavailable";
    }
  }
  c.changed.notify_all();
  if (raw) g_error_free(raw);
  for (auto& w : waiting) hand_over(std::move(w), bus);
}

// With the lock held: starts an attempt unless one runs or the bus is there.
void ask_locked(Connection& c) {
  if (c.bus && g_dbus_connection_is_closed(c.bus)) {
    g_object_unref(c.bus);
    c.bus = nullptr;
  }
  if (c.bus || c.connecting) return;
  try {
    std::thread(connect_on_own_thread).detach();
  } catch (const std::system_error& e) {
    c.error = fmt::format("no thread to connect on: {}", e.what());
    ++c.ended;
    return;
  }
  c.connecting = true;
  c.started = Clock::now();
}

}  // namespace

Result<Bus> session_bus(std::chrono::milliseconds limit) {
  auto& c = connection();
  std::unique_lock lock(c.mutex);
  const std::uint64_t before = c.ended;
  ask_locked(c);
  c.changed.wait_until(lock, c.started + limit, [&] { return c.bus || !c.connecting; });
  if (c.bus) return Bus{G_DBUS_CONNECTION(g_object_ref(c.bus))};
  if (c.ended != before) return fail("session bus", c.error);
  return fail(FailureKind::NoAnswer,
              fmt::format("session bus: it did not answer within {} s", (limit.count() + 999) / 1000));
}

void when_session_bus(GMainContext* context, std::function<void(GDBusConnection*)> then) {
  auto& c = connection();
  Waiter w{g_main_context_ref(context ? context : g_main_context_default()), std::move(then)};
  std::lock_guard lock(c.mutex);
  ask_locked(c);
  if (c.bus) {
    hand_over(std::move(w), c.bus);
    return;
  }
  if (c.connecting) c.waiting.push_back(std::move(w));
  else g_main_context_unref(w.context);
}

void flush_session_bus(std::chrono::milliseconds limit) {
  GDBusConnection* bus = nullptr;
  {
    auto& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.bus) bus = G_DBUS_CONNECTION(g_object_ref(c.bus));
  }
  if (!bus) return;
  // A bus that stopped reading never takes the rest: the flush is given up
  // at the limit.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // Its answer comes through ctx, which is not iterated again once the
  // wait ends: a late one never touches what is gone.
  struct Flush {
    bool done = false, timed_out = false;
  } flush;
  g_dbus_connection_flush(
      bus, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), res, nullptr);
        static_cast<Flush*>(data)->done = true;
      },
      &flush);
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(1, limit.count())));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<Flush*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &flush, nullptr);
  g_source_attach(timer, ctx);
  while (!flush.done && !flush.timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(bus);
}

}  // namespace qarn::platform::wayland
