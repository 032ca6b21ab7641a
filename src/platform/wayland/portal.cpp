#include "platform/wayland/portal.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/wayland/session_bus.hpp"

namespace qarn::platform::wayland {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The D-Bus errors that mean no portal (or not this one of it) is there.
bool names_absence(const GError* e) {
  if (!e) return false;
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    return true;
  char* name = g_dbus_error_get_remote_error(e);
  const bool absent = name && (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                               std::strcmp(name, "org.freedesktop.DBus.Error.UnknownInterface") == 0 ||
                               std::strcmp(name, "org.freedesktop.DBus.Error.UnknownMethod") == 0);
  g_free(name);
  return absent;
}

// The path the portal gives a request of ours: the sender's unique name
// without its colon, dots as underscores, then the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

struct Wait {
  bool done = false;
  bool timed_out = false;
  PortalAnswer answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<Wait*>(data);
  if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &response, &results);
  w->answer.response = response;
  w->answer.results.reset(results);
  w->done = true;
}

gboolean on_timeout(gpointer data) {
  static_cast<Wait*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

guint subscribe(GDBusConnection* bus, const std::string& path, Wait* w);

void close_request(GDBusConnection* bus, const std::string& path) {
  g_dbus_connection_call(bus, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
}

// Waits on a context of its own until the answer or the timeout.
void wait_on(GMainContext* ctx, Wait& w, std::chrono::milliseconds limit) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(1, limit.count())));
  g_source_set_callback(timer, on_timeout, &w, nullptr);
  g_source_attach(timer, ctx);
  while (!w.done && !w.timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

// At most this many requests are listened to after their wait: each holds
// a thread for up to kLateAnswerLimit.
constexpr int kMostLateWatches = 4;
std::atomic<int> late_watches{0};

// A request the wait gave up on may still be answered (a busy desktop): a
// thread of its own hears that answer for a while and hands it on, so that
// what it names (a picture's file) does not stay behind; then it closes
// the request.
void watch_late(GDBusConnection* bus, std::string path, LateAnswer late) {
  if (late_watches.fetch_add(1) >= kMostLateWatches) {
    late_watches.fetch_sub(1);
    close_request(bus, path);
    return;
  }
  // Subscribed here, before the first wait lets go of its own: no answer
  // falls between the two.
  GMainContext* ctx = g_main_context_new();
  auto w = std::make_unique<Wait>();
  g_main_context_push_thread_default(ctx);
  const guint sub = subscribe(bus, path, w.get());
  g_main_context_pop_thread_default(ctx);
  g_object_ref(bus);
  auto run = [bus, ctx, sub, path, late = std::move(late), w = std::move(w)]() mutable {
    g_main_context_push_thread_default(ctx);
    wait_on(ctx, *w, kLateAnswerLimit);
    g_dbus_connection_signal_unsubscribe(bus, sub);
    if (!w->done) close_request(bus, path);
    while (g_main_context_iteration(ctx, FALSE)) {}
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (w->done && late) late(std::move(w->answer));
    g_object_unref(bus);
    late_watches.fetch_sub(1);
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_context_unref(ctx);
    close_request(bus, path);
    g_object_unref(bus);
    late_watches.fetch_sub(1);
  }
}

guint subscribe(GDBusConnection* bus, const std::string& path, Wait* w) {
  // Only the portal's own name may answer: a signal from any other peer on
  // the bus is not heard.
  return g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, w, nullptr);
}

}  // namespace

Result<Bus> open_portal_bus(const char* address) {
  // The session bus with its bound: one that does not answer holds no
  // caller for longer.
  if (!address) return session_bus();
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  Error e{raw};
  if (!c) return fail("session bus", e ? e->message : "unavailable");
  return Bus{c};
}

bool portal_offers(GDBusConnection* bus, const char* interface) {
  GError* raw = nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  Error e{raw};
  if (!v) return false;
  g_variant_unref(v);
  return true;
}

std::string portal_token() {
  static std::atomic<unsigned> next{0};
  return fmt::format("qarn_{}_{}", static_cast<long>(::getpid()), next.fetch_add(1));
}

std::expected<PortalAnswer, PortalError> portal_request(GDBusConnection* bus, const char* interface, const char* method,
                                                        GVariant* params, const std::string& token,
                                                        const PortalWait& wait) {
  const auto limit = wait.limit;
  const auto answer_limit = wait.answer_limit.count() > 0 ? wait.answer_limit : limit;
  g_variant_ref_sink(params);
  Variant owned_params{params};
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  Wait w;
  std::string path = request_path(bus, token);
  // Subscribed before the call: the answer may come before the call returns.
  guint sub = subscribe(bus, path, &w);
  GError* raw = nullptr;
  const int call_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, limit.count()));
  GVariant* handle = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, interface, method, params,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &raw);
  Error e{raw};
  const bool taken = handle != nullptr;
  std::expected<PortalAnswer, PortalError> out = std::unexpected(PortalError{PortalFailure::NoAnswer, ""});
  if (!handle) {
    if (names_absence(e.get())) {
      out = std::unexpected(PortalError{PortalFailure::Absent, e ? e->message : ""});
    } else if (e && g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      out = std::unexpected(PortalError{PortalFailure::NoAnswer, e->message});
    } else {
      out = std::unexpected(PortalError{PortalFailure::Refused, e ? e->message : "no answer"});
    }
  } else {
    const gchar* answered = nullptr;
    g_variant_get(handle, "(&o)", &answered);
    // An older portal may name another path: listen there instead.
    if (answered && path != answered) {
      g_dbus_connection_signal_unsubscribe(bus, sub);
      path = answered;
      sub = subscribe(bus, path, &w);
    }
    g_variant_unref(handle);
    wait_on(ctx, w, answer_limit);
    if (w.done) {
      out = std::move(w.answer);
    } else {
      out = std::unexpected(
          PortalError{PortalFailure::NoAnswer, fmt::format("no answer within {} ms", answer_limit.count())});
    }
  }
  // Nobody waits for it any more. A portal that shows a dialog takes it
  // down once closed; one that answers late is still heard where asked.
  if (taken && !w.done) {
    if (wait.late)
      watch_late(bus, path, wait.late);
    else
      close_request(bus, path);
  }
  g_dbus_connection_signal_unsubscribe(bus, sub);
  // Dispatches what is left for this context before it goes.
  while (g_main_context_iteration(ctx, FALSE)) {}
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return out;
}

}  // namespace qarn::platform::wayland
