/*
 * Decodes, repairs, counts and cuts UTF-8 text. The functions that walk by character call decode
 * until the index reaches the end; it moves at least one byte on good and bad input alike, so
 * those loops finish. The cuts by bytes only look for continuation bytes. Returned views point
 * into the caller's text, which must outlive them.
 */
#include "util/utf8.hpp"

namespace qarn::utf8 {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// i must be below s.size(), since the lead byte is read before any length check.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte sets the length and the first payload bits; min is the smallest code point that
  // needs that length. C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > n) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(p[i + k])) {
      ++i;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Well-formed bytes can still be refused: E0 80 80 gives 0, below min, and F4 90 80 80 gives
  // 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!decode(s, i)) return false;
  }
  return true;
}

// cp is not checked: a surrogate would be written as bytes that decode refuses.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (decode(s, i)) {
      out.append(s.substr(start, i - start));
    } else {
      // A character cut short gives one U+FFFD per leftover byte: E2 82 alone becomes two, so out
      // can outgrow its reserve.
      append(out, 0xFFFD);
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t i = 0, count = 0;
  while (i < s.size()) {
    decode(s, i);
    ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    decode(s, i);
    ++count;
  }
  return s.substr(0, i);
}

std::string_view prefix_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. If it continues a character, the cut moves back to that
  // character's lead: 61 E2 82 AC with a limit of 2 keeps only 61.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

std::string_view suffix_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Here the cut moves forward instead, dropping the rest of a split character so that the limit
  // still holds.
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    auto cp = decode(s, i);
    if (!cp || !is_white_space(*cp)) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t i = start;
    auto cp = decode(s, i);
    // The decoded character must end exactly at end; otherwise stray continuation bytes follow it,
    // and they are kept.
    if (!cp || i != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string excerpt(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    char32_t cp = decode(s, i).value_or(U'\uFFFD');
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += "\\u00";
      out.push_back(digits[(cp >> 4) & 0xf]);
      out.push_back(digits[cp & 0xf]);
    } else {
      append(out, cp);
    }
    ++n;
  }
  if (i < s.size()) out += "\u2026";
  return out;
}

}  // namespace qarn::utf8
