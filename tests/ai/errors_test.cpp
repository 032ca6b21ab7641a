/*
 * Pins down how raw failure text is turned into something fit to show or to log. The
 * friendly_error_text table runs in rule order: status first, then word groups, then a refusal of
 * anything secret-looking, then trimming and cutting. redact_for_log replaces whole words, while
 * without_secrets cuts out pieces of secrets the caller already knows. has_long_token is tested on
 * its own at the same forty-character limit that the other tables probe with 39 and 40 characters.
 */
#include "ai/errors.hpp"

#include <gtest/gtest.h>

namespace qarn {
namespace {

// The sentences are spelled out here and compared whole, so any change of wording in the code
// under test has to be repeated here.
constexpr const char* kSession = "Session expired. Please sign in again.";
constexpr const char* kRate = "Rate limit reached. Please try again in a moment.";
constexpr const char* kNetwork = "Network error. Check your connection and try again.";
constexpr const char* kService = "The service is temporarily unavailable. Please try again shortly.";
constexpr const char* kGeneric = "Something went wrong.";

// Builds 300 bytes of short words. The spaces matter: 300 letters in a row would count as a long
// token and give the generic sentence instead of a cut text.
std::string plain300() {
  std::string s;
  while (s.size() < 300) s += "abc def ";
  // The loop stops at 304 bytes, the first multiple of 8 that reaches 300, so the extra 4 are
  // dropped.
  return s.substr(0, 300);
}

TEST(FriendlyErrorText, FollowsTheRulesInOrder) {
  // One character below the token limit and one exactly on it: the first is shown as it is, the
  // second turns the message generic.
  const std::string t39(39, 'a'), t40(40, 'a');
  // 159 ASCII bytes, then a 3-byte character across byte 160.
  const std::string straddle = plain300().substr(0, 159) + "\xe2\x82\xac" + "tail";
  struct Case {
    std::string raw;
    // Empty means no HTTP status is known, so the text alone decides.
    std::optional<std::uint16_t> status;
    std::string expected;
  };
  // Many rows match more than one rule and so fix the order. 503 with "rate limit" gives the
  // service sentence because the status wins, and "429 and unauthorized" gives the rate sentence
  // because that group is tried before the session one. 404 settles nothing, so its words are
  // read. The request error holding an address still gives the network sentence, since words come
  // before the address check. The 160-byte result ends in a space, which shows that trimming
  // happens before the cut.
  const Case cases[] = {
      // 1: the status decides first.
      {"network is down", 401, kSession},
      {"whatever", 403, kSession},
      {"", 429, kRate},
      {"rate limit exceeded", 503, kService},
      {"plain", 500, kService},
      {"plain", 599, kService},
      {"Request TIMED OUT", 404, kNetwork},
      {"Proxy JSON Error (200 OK): error decoding response body: invalid JSON at byte 1", 200, kService},
      {"Bad input text", 400, "Bad input text"},
      // 2: word groups, in order, plain substring tests.
      {"Rate Limit hit", std::nullopt, kRate},
      {"code 14290", std::nullopt, kRate},
      {"429 and unauthorized", std::nullopt, kRate},
      {"JWT expired", std::nullopt, kSession},
      {"Invalid Token", std::nullopt, kSession},
      {"got 401", std::nullopt, kSession},
      {"Forbidden and network", std::nullopt, kSession},
      {"error sending request: connection refused or unreachable", std::nullopt, kNetwork},
      {"error sending request for url (https://x.supabase.co/functions/v1/ai-proxy)", std::nullopt, kNetwork},
      {"disconnections happen", std::nullopt, kNetwork},
      {"DNS failure", std::nullopt, kNetwork},
      {"you are offline", std::nullopt, kNetwork},
      {"Failed to fetch", std::nullopt, kNetwork},
      {"error trying to connect", std::nullopt, kNetwork},
      {"Internal Server Error", std::nullopt, kService},
      {"Service Unavailable", std::nullopt, kService},
      {"bad gateway", std::nullopt, kService},
      {"proxy JSON error (502 Bad Gateway): x", std::nullopt, kService},
      // 3: anything that looks like an address, key or token.
      {"see HTTPS://example.com", std::nullopt, kGeneric},
      {"see http://example.com", std::nullopt, kGeneric},
      {"ftp://x", std::nullopt, kGeneric},
      {"project.SUPABASE.co said no", std::nullopt, kGeneric},
      {"/functions/v1/ai-proxy failed", std::nullopt, kGeneric},
      {"BeArEr abc", std::nullopt, kGeneric},
      {"Authorization header", std::nullopt, kGeneric},
      {"bad apikey", std::nullopt, kGeneric},
      {"bad api_key", std::nullopt, kGeneric},
      {"token eyJhbGci", std::nullopt, kGeneric},
      {"x " + t40 + " y", std::nullopt, kGeneric},
      {"x " + t39 + " y", std::nullopt, "x " + t39 + " y"},
      {"", std::nullopt, kGeneric},
      {" \n\t \n", std::nullopt, kGeneric},
      {"\xe3\x80\x80\xc2\xa0", std::nullopt, kGeneric},
      // 4: trimmed and cut to 160 bytes on a character boundary.
      {"  Quota of the free plan used up.\n", std::nullopt, "Quota of the free plan used up."},
      {"\xc2\xa0Nope\xe2\x80\xa9", std::nullopt, "Nope"},
      {plain300(), std::nullopt, plain300().substr(0, 160)},
      {straddle, std::nullopt, plain300().substr(0, 159)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly_error_text(c.raw, c.status), c.expected)
        << "raw: " << c.raw << " status: " << (c.status ? std::to_string(*c.status) : "none");
  }
}

// The unit is a word between white space: one suspicious piece replaces the whole word, as in
// "key=eyJhbGciOi", and the remaining words are joined by single spaces.
TEST(RedactForLog, ReplacesSecretLookingWordsAndNormalisesSpace) {
  const std::string t40(40, 'Z');
  struct Case {
    std::string text, expected;
  };
  // The function path stays here although friendly_error_text refuses it, so the two sets of
  // patterns are not the same. The em space and the next-line character count as white space. That
  // literal is split because "b" and "c" are hex digits and would otherwise be read as part of the
  // escape before them.
  const Case cases[] = {
      {"Authorization: Bearer abc", "Authorization: [redacted] abc"},
      {"  a \t\t b\n\nc  ", "a b c"},
      {"HTTPS://x.test/path rest", "[redacted] rest"},
      {"httpfoo stays? no", "[redacted] stays? no"},
      {"at x.Supabase.co:443", "at [redacted]"},
      {"see/functions/v1/ai-proxy", "see/functions/v1/ai-proxy"},
      {"ws://host", "[redacted]"},
      {"key=eyJhbGciOi", "[redacted]"},
      {"apikey=1 API_KEY=2 ok", "[redacted] [redacted] ok"},
      {"tok " + t40, "tok [redacted]"},
      {"tok " + t40.substr(1), "tok " + t40.substr(1)},
      {"a\xe2\x80\x83"
       "b\xc2\x85"
       "c",
       "a b c"},
      {"", ""},
      {" \t\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_for_log(c.text), c.expected) << c.text;
}

TEST(WithoutSecrets, CutsEveryRunOfEightOfASecretsCharactersWhateverTheirCase) {
  // 32 characters long, so substr(24) is its last eight, just enough to be cut, and substr(25) is
  // seven, which stays.
  const std::string key = "sk-proj-a1B2c3D4e5F6g7H8i9J0k1L2";
  struct Case {
    std::string text, expected;
  };
  // In the "sk-" row the ellipsis separates three characters from five, so neither side reaches
  // eight. In the last row two twelve-character pieces of the key touch and leave one marker, not
  // two.
  const Case cases[] = {
      {"key " + key + " refused", "key [redacted] refused"},
      {"masked " + key.substr(0, 28) + "****", "masked [redacted]****"},
      {"upper SK-PROJ-A1B2C3D4E5F6G7H8I9J0K1L2!", "upper [redacted]!"},
      {"tail " + key.substr(24), "tail [redacted]"},
      {"seven " + key.substr(25) + " stays", "seven " + key.substr(25) + " stays"},
      {"sk-\xe2\x80\xa6" + key.substr(27) + "****", "sk-\xe2\x80\xa6" + key.substr(27) + "****"},
      // Two runs that overlap or touch are one cut.
      {key.substr(0, 12) + key.substr(6, 12), "[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_secrets(c.text, {key}), c.expected);
  }
  // A secret shorter than eight is cut whole (case folded); one shorter
  // than four not at all.
  EXPECT_EQ(without_secrets("token Guest and guest", {"guest"}), "token [redacted] and [redacted]");
  EXPECT_EQ(without_secrets("a abc", {"abc"}), "a abc");
  // A run that ends inside a character (an e-grave against the key's
  // e-acute) takes the character whole.
  EXPECT_EQ(without_secrets("<abcdefg\xc3\xa8>", {"abcdefg\xc3\xa9"}), "<[redacted]>");
}

TEST(HasLongToken, CountsOnlyAsciiTokenCharacters) {
  EXPECT_TRUE(has_long_token(std::string(40, '-')));
  // The dot is not a token character, so "x" does not count; twenty letters and twenty underscores
  // together make exactly 40.
  EXPECT_TRUE(has_long_token("x." + std::string(20, 'a') + std::string(20, '_')));
  // The longest run counts, not the total: 78 letters split by a dot stay below the limit.
  EXPECT_FALSE(has_long_token(std::string(39, 'a') + "." + std::string(39, 'a')));
  // A letter outside ASCII breaks the run.
  EXPECT_FALSE(has_long_token(std::string(20, 'a') + "\xc3\xa9" + std::string(20, 'a')));
  EXPECT_FALSE(has_long_token(""));
}

}  // namespace
}  // namespace qarn
