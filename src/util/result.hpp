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
  Other,            // nothing beyond its text
  NoAnswer,         // the service took the request and did not answer in time
  ShortcutRefused,  // shortcuts that could not be registered (named in subjects)
  Tls,              // no secure connection: a certificate not trusted or a handshake refused
};

// A failure is its text, read and compared as before by whoever reads it,
// and its kind beside it. Wrapping the text in another ("step: cause")
// makes a failure of kind Other.
struct Failure : std::string {
  Failure() = default;
  Failure(std::string text, FailureKind of_kind = FailureKind::Other, std::vector<std::string> about = {})
      : std::string(std::move(text)), kind(of_kind), subjects(std::move(about)) {}
  Failure(const char* text) : std::string(text) {}

  FailureKind kind = FailureKind::Other;
  // What the failure is about, where its kind names some (the refused
  // shortcuts by their row's key).
  std::vector<std::string> subjects;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "step: cause", the one shape of a wrapped failure.
inline std::unexpected<std::string> fail(std::string_view step, std::string_view cause) {
  std::string m;
  m.reserve(step.size() + 2 + cause.size());
  m.append(step).append(": ").append(cause);
  return std::unexpected<std::string>(std::move(m));
}

// A failure of a kind a caller acts on.
inline std::unexpected<Failure> fail(FailureKind kind, std::string message, std::vector<std::string> subjects = {}) {
  return std::unexpected<Failure>(Failure(std::move(message), kind, std::move(subjects)));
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
