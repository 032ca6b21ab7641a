#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace qarn {

using SystemTime = std::chrono::system_clock::time_point;

// 2026-01-31T08:05:09.042117Z: UTC, six fractional digits (truncated).
std::string rfc3339_micros(SystemTime t);

// 2026-01-31, the UTC date of t.
std::string utc_date(SystemTime t);

// The start of the UTC day after the one holding t.
SystemTime next_utc_midnight(SystemTime t);

}  // namespace qarn
