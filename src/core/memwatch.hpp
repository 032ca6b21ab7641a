#pragma once
// Tells the interface once when the system's commit pressure nears its
// limit, and again only after it has eased. No thread of its own: busy
// paths call memwatch_check as a side step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

class App;

struct CommitStatus {
  double limit = 0;      // bytes that may be committed
  double available = 0;  // bytes of those still free
};

// From /proc/meminfo: limit MemTotal+SwapTotal, available MemAvailable+SwapFree.
std::optional<CommitStatus> parse_meminfo(std::string_view text);
std::optional<CommitStatus> read_commit_status();

// 1 - available/limit, clamped to 0..1; nullopt for unusable figures.
std::optional<double> commit_pressure(const std::optional<CommitStatus>& status);

// "[memwatch] commit pressure 93% — warned"
std::string memwatch_line(double pressure);

// Where memwatch_check reads its figures when managed on the handle: a
// fake desktop's own, so that what it announces does not follow the load
// of the machine it runs on. Unmanaged, /proc/meminfo.
struct CommitStatusSource {
  std::function<std::optional<CommitStatus>()> read;
};

void memwatch_check(App& app);
// The same check on given figures; true when it warned.
bool memwatch_check_with(App& app, const std::optional<CommitStatus>& status);

}  // namespace qarn
