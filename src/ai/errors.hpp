#pragma once
// What a failed hosted-backend request shows the user, and the redaction of
// the backend client's diagnostic lines. Pure functions, any thread.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn {

inline constexpr std::string_view kSessionMessage = "Session expired. Please sign in again.";
inline constexpr std::string_view kRateLimitMessage = "Rate limit reached. Please try again in a moment.";
inline constexpr std::string_view kNetworkMessage = "Network error. Check your connection and try again.";
inline constexpr std::string_view kServiceMessage = "The service is temporarily unavailable. Please try again shortly.";
inline constexpr std::string_view kGenericMessage = "Something went wrong.";
// No secure connection could be made (a proxy or network that intercepts it,
// a clock far off): the connection itself may be up.
inline constexpr std::string_view kTlsMessage =
    "Secure connection failed: the server's certificate (TLS) could not be verified. A proxy or firewall on this "
    "network may be intercepting it.";
// A backend that took the request and never answered: not the user's connection.
inline constexpr std::string_view kNoAnswerMessage = "The service did not answer in time. Please try again shortly.";
inline constexpr std::string_view kRedacted = "[redacted]";
// The common parent domain of the hosted backend's project hosts.
inline constexpr std::string_view kBackendDomainSuffix = "supabase.co";

// One of the five fixed messages, or the raw text trimmed and cut to 160
// bytes when it names nothing that looks like an address, key or token.
std::string friendly_error_text(std::string_view raw, std::optional<std::uint16_t> status);

// The same as a failure, of the kind its rule names: the page acts on the
// kind, never on the words. A raw text shown as it is has no kind.
Failure friendly_failure(std::string_view raw, std::optional<std::uint16_t> status);

// A text that names no cause, as friendly_error_text shows it: trimmed and
// cut, or the generic message (kind Unexplained) when it may hold a secret.
Failure shown_as_is(std::string_view raw);

// True when the text must not be shown.
bool looks_sensitive(std::string_view text);

// True when the text holds a run of at least 40 of A-Z a-z 0-9 - _.
bool has_long_token(std::string_view text);

// The text with every secret-looking word replaced by "[redacted]", words
// joined by single blanks.
std::string redact_for_log(std::string_view text);

// The text with every run of 8 or more characters of each secret (the key or
// token a request carried, four characters or more; a shorter secret whole)
// replaced by "[redacted]", letter case ignored: a peer may quote what it
// refused, masked in part or re-cased.
std::string without_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

// The word, or "[redacted]".
std::string redact_secrets(std::string_view word);

}  // namespace qarn
