#pragma once
// Gives the heap's free pages back to the system once no command has come
// for a while. The allocator returns only what lies at the top of an arena,
// so what a burst of work (a capture's pictures, replies, pages' messages)
// freed in between would otherwise stay with the process for as long as it
// runs; work in a row keeps its warm heap.
#include <chrono>
#include <cstdint>

namespace qarn {

class App;

inline constexpr std::chrono::milliseconds kHeapTrimIdle{60'000};

// Called for every command; arms the idle check when none is waiting.
void note_command(App& app);

// How often the heap was given back so far.
std::uint64_t heap_trims(App& app);

}  // namespace qarn
