#include "store/recent_logs.hpp"

#include <optional>

#include "core/logging.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace {

// The end of a log file, as much as the tail can use, so a log file of any
// size (or a link to a device) costs no more than that: the limit and the
// three further bytes a character cut there can reach back. When the file
// is longer, the bytes before its first whole character are dropped; what
// is left must be UTF-8.
constexpr std::size_t kTailRead = kRecentLogsLimit + 3;

std::optional<std::string> read_log_tail(const std::filesystem::path& file) {
  auto text = read_regular_file_tail(file, kTailRead);
  if (!text) return std::nullopt;
  std::size_t from = 0;
  if (text->size() == kTailRead)
    while (from < text->size() && (static_cast<unsigned char>((*text)[from]) & 0xC0) == 0x80) ++from;
  if (!utf8::is_valid(std::string_view(*text).substr(from))) return std::nullopt;
  return text->substr(from);
}

}  // namespace

std::string_view tail_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t at = text.size() - limit;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

std::string recent_logs_text(const std::filesystem::path& log_dir, SystemTime now) {
  const std::string today = log_file_name(now);
  const std::string yesterday = log_file_name(now - std::chrono::hours(24));
  std::string buffer;
  for (const std::string& name : {yesterday, today}) {
    auto text = read_log_tail(log_dir / name);
    if (!text) continue;
    if (!buffer.empty()) buffer += '\n';
    buffer += *text;
  }
  return std::string(tail_at_char_boundary(buffer, kRecentLogsLimit));
}

}  // namespace qarn
