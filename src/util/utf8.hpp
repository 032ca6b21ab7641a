#pragma once
// UTF-8 helpers: every cut of user text lands on a character boundary.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::utf8 {

bool is_valid(std::string_view s);

// Replaces each invalid sequence by U+FFFD.
std::string sanitize(std::string_view s);

// Decodes one code point at s[i]; advances i. Invalid input gives nullopt
// and advances by one byte.
std::optional<char32_t> decode(std::string_view s, std::size_t& i);

void append(std::string& out, char32_t cp);

// Number of code points (invalid bytes count one each).
std::size_t char_count(std::string_view s);

// The first `max_chars` code points of s.
std::string_view take_chars(std::string_view s, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view s, std::size_t max_bytes);

// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view suffix_bytes(std::string_view s, std::size_t max_bytes);

// A short, character-safe excerpt of outside text for an error text: at
// most max_chars code points, invalid UTF-8 replaced, control characters
// written as \uXXXX, and "…" where it was cut. An error never echoes a
// whole argument.
std::string excerpt(std::string_view s, std::size_t max_chars = 48);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

}  // namespace qarn::utf8
