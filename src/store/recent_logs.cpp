#include "store/recent_logs.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "core/logging.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace {

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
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
    auto text = read_utf8_file(log_dir / name);
    if (!text) continue;
    if (!buffer.empty()) buffer += '\n';
    buffer += *text;
  }
  return std::string(tail_at_char_boundary(buffer, kRecentLogsLimit));
}

}  // namespace qarn
