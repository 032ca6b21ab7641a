#pragma once
// A joinable thread with a name the system's tools show (at most 15 bytes
// are kept); throws std::system_error as std::thread does when none can
// start. Header-only, so that the recognition engine's module, which links
// none of the program's code, starts its threads the same way.
#include <pthread.h>

#include <functional>
#include <string>
#include <thread>

namespace qarn {

inline std::thread named_thread(const std::string& name, std::function<void()> body) {
  return std::thread([name = name.substr(0, 15), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    body();
  });
}

}  // namespace qarn
