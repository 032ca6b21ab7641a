#pragma once
// The summon press's work: copy the selection of the application in front
// through a simulated Ctrl+C and show it in `main`.
#include <chrono>
#include <functional>

#include "app/app.hpp"

namespace qarn {

// The grab's pauses; managed state, a real sleep when absent (tests place
// their own to run the grab without waiting).
struct SelectionGrabEnv {
  std::function<void(std::chrono::milliseconds)> sleep;
};

// How long the grab waits for the hot key's own keys to be let go.
inline constexpr std::chrono::milliseconds kGrabKeyReleaseLimit{1000};

// One grab; grabs of overlapping presses run one after the other, so one
// grab's emptying and restoring of the clipboard never meets another's polls.
void selection_grab_thread(App& app);

}  // namespace qarn
