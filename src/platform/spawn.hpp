#pragma once
// Starting a program directly, never through a shell: used by the desktop
// backends for a restart, and by the tests that drive a restart for real.
#include <string>
#include <vector>

#include "platform/window.hpp"
#include "util/result.hpp"

namespace qarn::platform {

// Starts argv[0] with argv; the descriptors of hand_off stay open at their
// numbers in the new process (every other descriptor marked close-on-exec is
// closed there) and its variables are set in the new process's environment,
// this process's own being left alone. The new process is not waited for.
Status spawn_with_hand_off(const std::vector<std::string>& argv, const RestartHandOff& hand_off);

}  // namespace qarn::platform
