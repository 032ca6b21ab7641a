#pragma once
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::commands {

// The answer of a command whose body has not landed yet.
inline std::unexpected<std::string> not_built(std::string_view command) {
  return fail(std::string(command) + " is not built yet");
}

}  // namespace qarn::commands
