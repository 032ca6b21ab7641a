#pragma once
// Failures travel as values: a Result holds either the value or the failure,
// whose text ("step: cause") the caller passes up or shows, and whose kind
// says what a caller may act on without reading the words.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

enum class FailureKind {
  Other,              // nothing beyond its text
  NoAnswer,           // the service took the request and did not answer in time
  ShortcutRefused,    // shortcuts that could not be registered (named in subjects)
  KeyRefused,         // the provider refused the user's own key (its HTTP status in subjects)
  SessionExpired,     // the service refused the sign-in the request carried
  RateLimited,        // the service asks for fewer requests
  NetworkDown,        // the request did not get through
  ServiceDown,        // the service failed on its side
  Unexplained,        // a failure whose words could not be shown
  AccessDenied,       // the server refused the requester (401, 403)
  NotFound,           // the server has nothing at the address (404)
  BadSignature,       // a signature that is malformed, of another key or does not verify
  MalformedManifest,  // a release manifest that is no valid description of a release
  Tls,                // no secure connection: a certificate not trusted or a handshake refused
};

// A failure: what a caller may act on (its kind, and what it is about), and
// the text that is shown or logged. The text is read as `.text`, never
// compared to decide anything; a wrap ("step: cause") keeps the kind.
struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;
  // What the failure is about, where its kind names some (the refused
  // shortcuts by their row's key).
  std::vector<std::string> subjects;

  bool operator==(const Failure&) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// A failure that is only its text.
inline std::unexpected<Failure> fail(std::string message) {
  return std::unexpected<Failure>(Failure{FailureKind::Other, std::move(message), {}});
}

// A failure of a kind a caller acts on.
inline std::unexpected<Failure> fail(FailureKind kind, std::string message, std::vector<std::string> subjects = {}) {
  return std::unexpected<Failure>(Failure{kind, std::move(message), std::move(subjects)});
}

// The failure passed on as it is.
inline std::unexpected<Failure> fail(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }

// "step: cause", the one shape of a wrapped text.
inline std::string wrapped_text(std::string_view step, std::string_view cause) {
  std::string m;
  m.reserve(step.size() + 2 + cause.size());
  m.append(step).append(": ").append(cause);
  return m;
}

inline std::unexpected<Failure> fail(std::string_view step, std::string_view cause) {
  return fail(wrapped_text(step, cause));
}

// A failure wrapped in the step it failed ("step: cause"), of the kind and
// about what the cause is.
inline std::unexpected<Failure> fail(std::string_view step, Failure cause) {
  cause.text = wrapped_text(step, cause.text);
  return std::unexpected<Failure>(std::move(cause));
}

}  // namespace qarn

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise yields the value.
#define QARN_TRY(...)                                                           \
  __extension__({                                                               \
    auto qarn_try_r_ = (__VA_ARGS__);                                           \
    if (!qarn_try_r_) return ::std::unexpected(std::move(qarn_try_r_).error()); \
    std::move(qarn_try_r_).value();                                             \
  })

// The same for a Status (no value).
#define QARN_TRY_STATUS(...)                                                    \
  do {                                                                          \
    auto qarn_try_s_ = (__VA_ARGS__);                                           \
    if (!qarn_try_s_) return ::std::unexpected(std::move(qarn_try_s_).error()); \
  } while (0)
