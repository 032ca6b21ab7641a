#pragma once
// Where a step's diagnostic lines go: standard error, unless a caller
// (a test, a tool) collects them.
#include <cstdio>
#include <functional>
#include <string>

namespace qarn {

using LineSink = std::function<void(const std::string& line)>;

// One line on standard error.
inline void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace qarn
