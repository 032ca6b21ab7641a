#pragma once
// The end of yesterday's and today's log files, for support requests.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace qarn {

inline constexpr std::size_t kRecentLogsLimit = 150 * 1024;

// The whole text when it fits, else its end of at most limit bytes starting
// at a character boundary.
std::string_view tail_at_char_boundary(std::string_view text, std::size_t limit);

// Yesterday's file (UTC), a line feed, today's file; a file that cannot be
// read, is not a regular file or whose end is not UTF-8 is left out; cut to
// the last 153,600 bytes. Only the end of each file is read.
std::string recent_logs_text(const std::filesystem::path& log_dir, SystemTime now);

}  // namespace qarn
