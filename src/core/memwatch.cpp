/*
 * Turns the system's memory figures into a pressure between 0 and 1 and warns by an event and a
 * line on standard error. The shared memwatch_armed flag limits this to one warning per episode,
 * with a gap between the warning and re-arming thresholds.
 */
#include "core/memwatch.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/events.hpp"

namespace qarn {

std::optional<CommitStatus> parse_meminfo(std::string_view text) {
  std::optional<double> total, avail, swap_total, swap_free;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    unsigned long long kib = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // A line without a leading number is skipped, so its figure counts as missing.
    if (ec != std::errc()) continue;
    double bytes = static_cast<double>(kib) * 1024.0;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") avail = bytes;
    else if (key == "SwapTotal") swap_total = bytes;
    else if (key == "SwapFree") swap_free = bytes;
  }
  // Missing swap figures count as zero, but without both memory figures there is no result.
  if (!total || !avail) return std::nullopt;
  return CommitStatus{*total + swap_total.value_or(0), *avail + swap_free.value_or(0)};
}

std::optional<CommitStatus> read_commit_status() {
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_meminfo(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<double> commit_pressure(const std::optional<CommitStatus>& status) {
  // The zero test also guards the division below. With a limit of 20 GiB and 1 GiB available, the
  // result is 1 - 1/20 = 0.95.
  if (!status || status->limit == 0 || status->available > status->limit) return std::nullopt;
  double p = 1.0 - status->available / status->limit;
  if (p < 0) p = 0;
  if (p > 1) p = 1;
  return p;
}

std::string memwatch_line(double pressure) {
  return fmt::format("[memwatch] commit pressure {:.0f}% \u2014 warned", pressure * 100.0);
}

bool memwatch_check_with(App& app, const std::optional<CommitStatus>& status) {
  auto p = commit_pressure(status);
  if (!p) {
    // Unusable figures re-arm the warning, just as eased pressure does.
    app.flags().memwatch_armed.store(true);
    return false;
  }
  if (*p >= 0.90) {
    // Readings of 0.92, 0.87, 0.93, 0.84, 0.91 warn at the first and last only: 0.87 is not low
    // enough to re-arm, 0.84 is. The exchange lets one of several simultaneous callers warn.
    if (app.flags().memwatch_armed.exchange(false)) {
      (void)emit_event(app, "system-memory-pressure");
      std::fprintf(stderr, "%s\n", memwatch_line(*p).c_str());
      return true;
    }
  } else if (*p < 0.85) {
    app.flags().memwatch_armed.store(true);
  }
  return false;
}

void memwatch_check(App& app) {
  auto source = app.state<CommitStatusSource>();
  memwatch_check_with(app, source && source->read ? source->read() : read_commit_status());
}

}  // namespace qarn
