#pragma once
// Simulated keys on X11 through the XTest extension, on a connection of
// their own.
#include <memory>

#include "platform/keys.hpp"
#include "util/result.hpp"

namespace qarn::platform::x11 {

class X11KeySimulator : public KeySimulator {
 public:
  static Result<std::unique_ptr<X11KeySimulator>> create(const char* display_name = nullptr);
  ~X11KeySimulator() override;

  Status simulate_key(std::uint16_t virtual_key, KeyDirection direction) override;
  void release_held_keys() override;
  bool wait_keys_released(std::chrono::milliseconds limit) override;

  struct Impl;

 private:
  explicit X11KeySimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
