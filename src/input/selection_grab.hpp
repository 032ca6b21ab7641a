#pragma once
// The summon press's work: fetch the selection of the application in front
// and show it in `main`. Where the desktop can read the selection itself
// (PRIMARY on X11) nothing is typed and the clipboard stays as it was; only
// when nobody owns the selection does a simulated Ctrl+C copy it, and never
// into a terminal.
#include <chrono>

#include "core/app.hpp"

namespace qarn {

// How long the grab waits for the hot key's own keys to be let go.
inline constexpr std::chrono::milliseconds kGrabKeyReleaseLimit{1000};

// One grab; grabs of overlapping presses run one after the other, so one
// grab's emptying and restoring of the clipboard never meets another's polls.
void selection_grab_thread(App& app);

}  // namespace qarn
