#pragma once
// What the seven own-key providers share: the one request each call sends,
// the reading of the reply into the model's text or an error text, and the
// removal of code fences around that text. Six providers speak chat
// completions; Gemini builds its own request and reads its reply here too.
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

// Where one provider record sends its requests: its public API origin
// ("https://api.openai.com"), or the loopback origin of a test.
struct DirectEndpoint {
  std::string origin;
  std::shared_ptr<HttpClient> http;
};

// The fields a provider record holds, as one call needs them.
struct DirectRecord {
  std::string api_key;
  std::string model;
  DirectEndpoint endpoint;
};

// One chat-completions provider: its id, its display name {P} of every
// error text, its public API origin, the endpoint path and the little that
// differs between them.
struct ChatProviderInfo {
  std::string_view id;
  std::string_view name;
  std::string_view origin;
  std::string_view path;
  bool sends_temperature = false;  // "temperature": 0.3
  bool sends_referer = false;      // HTTP-Referer and X-Title
  bool message_fallbacks = false;  // error.message, then message, then detail
};

inline constexpr std::string_view kProductWebSite = "https://brenwick.com/qarn";
inline constexpr std::string_view kProductTitle = "Qarn";

// The chat-completions request body, keys in the order the providers expect.
Json chat_completions_body(std::string_view model, std::string_view system_prompt, std::string_view user_prompt,
                           bool json_mode, bool with_temperature);

// One chat-completions call: one POST, the reply's text or an error text.
Result<std::string> send_chat_completion(const ChatProviderInfo& info, const DirectRecord& record,
                                         std::string_view system_prompt, std::string_view user_prompt, bool json_mode);

// A step of the path to the reply text: a member name or the first element.
using JsonStep = std::variant<std::string_view, std::size_t>;

// Turns the outcome of one request into the reply text (fences removed) or
// "{P} Network Error: ...", "{P} JSON Error (...): ...", "{P} API Error (...): ...".
Result<std::string> read_provider_reply(std::string_view name, const HttpResult<HttpResponse>& response,
                                        const std::vector<JsonStep>& success_path, bool message_fallbacks);

// Removes "```json" and then every "```", and trims white space at both ends.
std::string strip_json_fences(std::string_view text);

}  // namespace qarn

namespace qarn {

// Gemini's generateContent request body.
Json generate_content_body(std::string_view system_prompt, std::string_view user_prompt, bool json_mode);

// One generateContent call. The key travels in the x-goog-api-key header,
// never in the address, and the model is percent-encoded as one path segment.
Result<std::string> send_generate_content(const DirectRecord& record, std::string_view system_prompt,
                                          std::string_view user_prompt, bool json_mode);

// Percent-encodes everything but the unreserved characters of a URL.
std::string percent_encode_segment(std::string_view segment);

}  // namespace qarn
