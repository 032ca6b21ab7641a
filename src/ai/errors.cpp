#include "ai/errors.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "util/utf8.hpp"

namespace qarn {

namespace {

// Only A-Z change: every word test is an ASCII-case-insensitive byte test.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::size_t kLongToken = 40;
constexpr std::size_t kMaxShownBytes = 160;

}  // namespace

bool has_long_token(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = is_token_char(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= kLongToken) return true;
  }
  return false;
}

bool looks_sensitive(std::string_view text) {
  const std::string low = lower_ascii(text);
  static constexpr std::array<std::string_view, 10> words = {
      "http://", "https://", "://", kBackendDomainSuffix, "/functions/v1/", "bearer", "authorization",
      "apikey",  "api_key",  "eyj"};
  for (auto w : words) {
    if (contains(low, w)) return true;
  }
  return has_long_token(text);
}

std::string redact_secrets(std::string_view word) {
  const std::string low = lower_ascii(word);
  if (contains(low, "://") || contains(low, kBackendDomainSuffix) || low.starts_with("http") ||
      contains(low, "bearer") || contains(low, "eyj") || contains(low, "apikey") || contains(low, "api_key") ||
      has_long_token(word)) {
    return std::string(kRedacted);
  }
  return std::string(word);
}

std::string redact_for_log(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out += redact_secrets(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (i < text.size()) {
    std::size_t at = i;
    auto cp = utf8::decode(text, i);
    if (cp && utf8::is_white_space(*cp)) {
      flush(at);
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  flush(text.size());
  return out;
}

Failure shown_as_is(std::string_view raw) {
  std::string_view trimmed = utf8::trim(raw);
  if (looks_sensitive(raw) || trimmed.empty()) return {FailureKind::Unexplained, std::string(kGenericMessage), {}};
  return {FailureKind::Other, std::string(utf8::prefix_bytes(trimmed, kMaxShownBytes)), {}};
}

Failure friendly_failure(std::string_view raw, std::optional<std::uint16_t> status) {
  auto of = [](FailureKind kind, std::string_view message) { return Failure{kind, std::string(message), {}}; };
  if (status) {
    if (*status == 401 || *status == 403) return of(FailureKind::SessionExpired, kSessionMessage);
    if (*status == 429) return of(FailureKind::RateLimited, kRateLimitMessage);
    if (*status >= 500) return of(FailureKind::ServiceDown, kServiceMessage);
  }
  // The words of a reply the service wrote, sorted as they always were.
  struct Group {
    std::array<std::string_view, 9> words;
    FailureKind kind;
    std::string_view message;
  };
  static constexpr std::array<Group, 4> groups = {{
      {{"rate limit", "429"}, FailureKind::RateLimited, kRateLimitMessage},
      {{"unauthorized", "forbidden", "jwt", "invalid token", "401", "403"}, FailureKind::SessionExpired, kSessionMessage},
      {{"network", "timeout", "timed out", "connection", "dns", "offline", "sending request", "error trying to connect",
        "failed to fetch"},
       FailureKind::NetworkDown,
       kNetworkMessage},
      {{"internal server", "service unavailable", "bad gateway", "proxy json error"}, FailureKind::ServiceDown,
       kServiceMessage},
  }};
  const std::string low = lower_ascii(raw);
  for (const auto& g : groups) {
    for (auto w : g.words) {
      if (!w.empty() && contains(low, w)) return of(g.kind, g.message);
    }
  }
  return shown_as_is(raw);
}

std::string friendly_error_text(std::string_view raw, std::optional<std::uint16_t> status) {
  return friendly_failure(raw, status).text;
}

constexpr std::size_t kShortestSecret = 4;
// A run of a secret this long identifies it; a peer that masks the rest of
// a key, or upper-cases it, still quotes runs this long.
constexpr std::size_t kSecretRun = 8;

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Marks every byte of text that lies in a run of at least `run` characters
// also found in the secret, both ASCII-case-folded. Every such run is the
// union of its windows of exactly `run` characters, so finding the windows
// of the text among the secret's finds them all.
void mark_secret_runs(std::string_view low_text, std::string_view secret, std::vector<bool>& cut) {
  const std::string key = lower_ascii(secret);
  const std::size_t run = std::min(kSecretRun, key.size());
  if (low_text.size() < run) return;
  std::unordered_set<std::string_view> windows;
  for (std::size_t i = 0; i + run <= key.size(); ++i) windows.insert(std::string_view(key).substr(i, run));
  for (std::size_t i = 0; i + run <= low_text.size(); ++i) {
    if (windows.contains(low_text.substr(i, run))) std::fill_n(cut.begin() + static_cast<std::ptrdiff_t>(i), run, true);
  }
}

}  // namespace

std::string without_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  const std::string low = lower_ascii(text);
  std::vector<bool> cut(text.size(), false);
  for (std::string_view secret : secrets) {
    // A one- or two-letter "secret" (a test's placeholder) would shred the
    // whole text; real keys and tokens are far longer.
    if (secret.size() < kShortestSecret) continue;
    mark_secret_runs(low, secret, cut);
  }
  // Whole characters only: a cut that begins or ends inside one takes it all.
  for (std::size_t i = text.size(); i-- > 1;)
    if (cut[i] && !cut[i - 1] && is_continuation(text[i])) cut[i - 1] = true;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (cut[i] && !cut[i + 1] && is_continuation(text[i + 1])) cut[i + 1] = true;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!cut[i]) out.push_back(text[i]);
    else if (i == 0 || !cut[i - 1]) out += kRedacted;
  }
  return out;
}

}  // namespace qarn
