/*
 * Turns version text into a Version and ranks two of them. Parsing peels the text from the outside
 * in: an optional "v", the build data, the pre-release, then the three numbers. Comparing relies
 * on the forms that parsing lets through, above all on numeric identifiers without leading zeros.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qarn::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // No leading zeros, and nothing that overflows.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // wrap.
  out = 0;
  for (char c : s) out = out * 10 + static_cast<std::uint64_t>(c - '0');
  return true;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("\"{}\" is not a semantic version", text)); };
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build data goes first because it may itself hold a "-": in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    s = s.substr(0, plus);
    for (std::size_t at = 0;;) {
      auto dot = build.find('.', at);
      // For the last identifier dot is npos, and substr cuts the huge count to the rest. An empty
      // one, as in "1.0.0+" or "+a..b", is refused.
      if (!valid_identifier(build.substr(at, dot - at))) return bad();
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    for (std::size_t at = 0;;) {
      auto dot = pre.find('.', at);
      std::string_view id = pre.substr(at, dot - at);
      if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', at);
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    if (!parse_number(core.substr(at, dot - at), *parts[i])) return bad();
    at = dot + 1;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Numeric identifiers compare as numbers: longer is larger (no leading zeros).
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier sorts before one with letters or a dash: "1.0.0-1" is older than
      // "1.0.0-rc".
      return nx ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list is newer: "rc" comes before "rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace qarn::update
