#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte (digests, ids).
#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

std::string hex_lower(const unsigned char* bytes, std::size_t n);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace qarn
