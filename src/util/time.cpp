/*
 * Turns time points into UTC text by splitting them into seconds and microseconds and filling
 * calendar fields with gmtime_r; the next midnight needs only day arithmetic.
 */
#include "util/time.hpp"

#include <fmt/format.h>
#include <ctime>

namespace qarn {

namespace {

std::tm utc_tm(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// Splits into whole seconds and microseconds so that times before 1970
// still floor correctly.
void split(SystemTime t, std::time_t& secs, long& micros) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto s = us / 1'000'000;
  auto rem = us % 1'000'000;
  // Division rounds toward zero, so one microsecond before 1970 gives s = 0 and rem = -1; this
  // makes them -1 and 999999, which prints as 23:59:59.999999.
  if (rem < 0) {
    rem += 1'000'000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  micros = static_cast<long>(rem);
}

}  // namespace

std::string rfc3339_micros(SystemTime t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm = utc_tm(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string utc_date(SystemTime t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm = utc_tm(secs);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

SystemTime next_utc_midnight(SystemTime t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too. A time exactly at midnight gives the midnight one day
  // later, not itself.
  auto days = floor<std::chrono::days>(t);
  return SystemTime(days + std::chrono::days(1));
}

}  // namespace qarn
