#pragma once
// Tar streams written by hand, for the hostile entries no real tar writes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/zip_builder.hpp"

namespace qarn::testing {

// One ustar header block with a valid checksum; size need not be the
// data's, so that a test can cut an entry short.
inline std::string tar_header(std::string_view name, std::uint64_t size, char type = '0', unsigned mode = 0644,
                              std::string_view link = {}) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  h[156] = type;
  if (!link.empty()) std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// One ustar entry: its header and its data padded to whole blocks.
inline std::string tar_entry(std::string_view name, std::string_view data = {}, char type = '0', unsigned mode = 0644,
                             std::string_view link = {}) {
  std::string s = tar_header(name, data.size(), type, mode, link);
  s += data;
  s.append((512 - data.size() % 512) % 512, '\0');
  return s;
}

// A pax extended header that gives the entry after it key=value.
inline std::string pax_header(std::string_view key, std::string_view value) {
  const std::string record = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t n = record.size() + 1;
  while (std::to_string(n).size() + record.size() != n) ++n;
  return tar_entry("PaxHeader", std::to_string(n) + record, 'x');
}

// The two zero blocks that end an archive.
inline std::string tar_end() { return std::string(1024, '\0'); }

inline std::string tgz(const std::vector<std::string>& entries) {
  std::string tar;
  for (const auto& e : entries) tar += e;
  tar.append(1024, '\0');
  return gzip(tar);
}

}  // namespace qarn::testing
