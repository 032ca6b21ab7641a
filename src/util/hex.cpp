/*
 * Writes the high four bits of each byte before the low four, so 0x3A becomes "3a".
 */
#include "util/hex.hpp"

namespace qarn {

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace qarn
