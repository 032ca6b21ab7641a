#pragma once
// Requests to the desktop's portals (org.freedesktop.portal.Desktop on the
// session bus): a method call answers a Request object, whose Response
// signal later carries the outcome. The wait runs a main context of its own,
// so a request works from any thread, the GTK loop's included.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace qarn::platform::wayland {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Bus = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The session bus (waited for within its bound, see session_bus), or the
// bus at address (tests give their private one).
Result<Bus> open_portal_bus(const char* address = nullptr);

// Whether the portal offers the interface (it answers its version).
bool portal_offers(GDBusConnection* bus, const char* interface);

// What a request's Response said: 0 granted, 1 cancelled by the user, 2
// ended otherwise; results is the a{sv} that came with it.
struct PortalAnswer {
  std::uint32_t response = 2;
  Variant results;
};

enum class PortalFailure { Absent, Refused, NoAnswer };

struct PortalError {
  PortalFailure kind;
  std::string text;
};

// A token for one request's handle, unique in this process.
std::string portal_token();

// What becomes of an answer that comes after the wait gave up.
using LateAnswer = std::function<void(PortalAnswer)>;

// How the wait is bounded: the portal must take the request (answer its
// Request object) within `limit`; then its Response may take `answer_limit`
// (0: limit too), as a desktop that asks the user first takes longer.
struct PortalWait {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds answer_limit{0};
  // Where given, a Response after the wait is still heard for
  // kLateAnswerLimit and handed to it, and the request is closed only then;
  // else it is closed at once.
  LateAnswer late;
};

inline constexpr std::chrono::milliseconds kLateAnswerLimit{60000};

// Calls interface.method on the portal with params (a tuple whose options
// dictionary carries handle_token = token) and waits for the Response of
// its Request.
std::expected<PortalAnswer, PortalError> portal_request(GDBusConnection* bus, const char* interface, const char* method,
                                                        GVariant* params, const std::string& token,
                                                        const PortalWait& wait);
inline std::expected<PortalAnswer, PortalError> portal_request(GDBusConnection* bus, const char* interface,
                                                               const char* method, GVariant* params,
                                                               const std::string& token,
                                                               std::chrono::milliseconds limit) {
  return portal_request(bus, interface, method, params, token, PortalWait{limit});
}

}  // namespace qarn::platform::wayland
