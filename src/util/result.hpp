#pragma once
// Failures travel as values: a Result holds either the value or the error
// text ("step: cause") that the caller passes up or shows.
#include <expected>
#include <string>
#include <utility>

namespace qarn {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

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
