#pragma once
// Gives the heap's free pages back to the system once no command has come
// for a while. The allocator returns only what lies at the top of an arena,
// so what a burst of work (a capture's pictures, replies, pages' messages)
// freed in between would otherwise stay with the process for as long as it
// runs; work in a row keeps its warm heap.
#include <chrono>
#include <string_view>

namespace qarn {

class App;

inline constexpr std::chrono::milliseconds kHeapTrimIdle{60'000};

// Said on standard error each time the heap goes back.
inline constexpr std::string_view kHeapTrimLine = "[heap] a minute without commands: free pages given back";

// Called for every command; arms the idle check when none is waiting.
void note_command(App& app);

}  // namespace qarn
