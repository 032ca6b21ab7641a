#pragma once
// A benchmark's command line: "--name" flags and "--name VALUE" options,
// each read by its own function; anything else prints the usage line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

namespace qarn::bench {

struct Option {
  const char* name;
  // Given the option's value (nullptr for a flag); false: the value is not
  // one it takes.
  std::function<bool(const char*)> take;
  bool takes_value = true;
};

// Sets `value` to the option's number, `least` at the smallest.
inline Option number(const char* name, int& value, int least) {
  return {name, [&value, least](const char* v) { return value = std::max(least, std::atoi(v)), true; }};
}

inline Option flag(const char* name, bool& value) {
  return {name, [&value](const char*) { return value = true, true; }, false};
}

inline Option text(const char* name, std::string& value) {
  return {name, [&value](const char* v) { return value = v, true; }};
}

// False after the usage line on standard error.
inline bool read_args(int argc, char** argv, std::initializer_list<Option> options, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const Option* found = nullptr;
    for (const auto& o : options)
      if (std::strcmp(argv[i], o.name) == 0) found = &o;
    const bool taken = found && (found->takes_value ? i + 1 < argc && found->take(argv[++i]) : found->take(nullptr));
    if (!taken) {
      std::fprintf(stderr, "usage: %s\n", usage);
      return false;
    }
  }
  return true;
}

}  // namespace qarn::bench
