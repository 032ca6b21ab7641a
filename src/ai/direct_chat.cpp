/*
 * Builds and sends the requests of the own-key providers and turns each outcome into the model's
 * text or a classified failure. Both senders follow the same path: build the body, post it once
 * through the record's HTTP client, let read_provider_reply judge the outcome, then take the key
 * out of any error text. They differ in the body, the headers and the JSON path to the reply text.
 * Nothing is kept between calls.
 */
#include "ai/direct_chat.hpp"

#include "ai/errors.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace qarn {

namespace {

// Makes a single pass from left to right and doesn't look again at text joined by a removal:
// taking "ab" out of "aabb" leaves "ab". The needle must not be empty, or the loop would match
// forever without advancing.
std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, needle.size(), needle) == 0) {
      i += needle.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Gives null both for a value that is not an object and for a missing key, so callers need no type
// check first. The pointer refers into `v`.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The result points into `root` and is valid only as long as that lives. An empty path gives
// `root` itself.
const Json* follow(const Json& root, const std::vector<JsonStep>& path) {
  const Json* v = &root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      v = member(*v, *key);
    } else {
      // Only the first element is ever asked for.
      v = v->is_array() && !v->empty() ? &(*v)[0] : nullptr;
    }
    // Stops at the first step that leads nowhere; the next step would otherwise dereference null.
    if (!v) return nullptr;
  }
  return v;
}

// A value of another type counts as absent, so {"content": null} gives null just as a missing
// "content" does.
const std::string* string_at(const Json& root, const std::vector<JsonStep>& path) {
  const Json* v = follow(root, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// What a provider's status says of its refusal, whatever words come with
// it. A refused key is the user's own key, not a sign-in.
FailureKind kind_of_status(std::uint16_t status, bool key_refusal) {
  if (status == 401 || status == 403) return key_refusal ? FailureKind::KeyRefused : FailureKind::SessionExpired;
  if (status == 429) return FailureKind::RateLimited;
  // Must come before the test for 500 and above, which would otherwise claim 504 as ServiceDown.
  if (status == 408 || status == 504) return FailureKind::NetworkDown;
  if (status >= 500) return FailureKind::ServiceDown;
  return FailureKind::Other;
}

// Only a refused key carries a subject, the status as text: 401 gives {"401"}.
std::vector<std::string> status_subject(FailureKind kind, std::uint16_t status) {
  if (kind != FailureKind::KeyRefused) return {};
  return {std::to_string(status)};
}

}  // namespace

// The longer fence has to go first; removing the bare one first would leave the word "json" in
// front of the text. Fences in the middle of the text are removed too.
std::string strip_json_fences(std::string_view text) {
  std::string s = remove_all(text, "```json");
  s = remove_all(s, "```");
  return std::string(utf8::trim(s));
}

// A provider may quote the key it refused: it never leaves the request.
static Result<std::string> without_key(const DirectRecord& record, Result<std::string> reply) {
  // A success passes unchanged. For a failure only the text is rewritten; its kind and subject
  // stay.
  if (reply) return reply;
  Failure failure = std::move(reply).error();
  failure.text = without_secrets(failure.text, {record.api_key});
  return fail(std::move(failure));
}

Result<std::string> read_provider_reply(std::string_view name, const HttpResult<HttpResponse>& response,
                                        const std::vector<JsonStep>& success_path, bool message_fallbacks) {
  // TLS failures are picked out first, because the next check reports every other transport error
  // as NetworkDown.
  if (!response && response.error().kind == HttpError::Tls)
    return fail(FailureKind::Tls, fmt::format("{}: {}", name, kTlsMessage));
  if (!response)
    return fail(FailureKind::NetworkDown,
                fmt::format("{} Network Error: {}", name, http_error_kind_text(response.error().kind)));
  const auto status = response->status;
  std::optional<Json> body;
  // The status arrived but the body did not, so the status still decides the kind: a broken 502 is
  // ServiceDown, a broken 200 is Other.
  if (response->body_error) {
    return fail(kind_of_status(status, false), fmt::format("{} JSON Error ({}): {}", name, http_status_text(status),
                                                           http_error_kind_text(response->body_error->kind)));
  }
  body = parse_json(response->body);
  if (!body) {
    return fail(kind_of_status(status, false),
                fmt::format("{} JSON Error ({}): {}", name, http_status_text(status), kHttpDecodeError));
  }
  if (status >= 200 && status <= 299) {
    // A 2xx reply with no string at the path counts as a success with empty text.
    const std::string* text = string_at(*body, success_path);
    return strip_json_fences(text ? std::string_view(*text) : std::string_view());
  }
  // An "error" that is a plain string has no members, so it yields no message here. The fallbacks
  // are then tried in turn where allowed, and last comes the "Unknown ... Error" text.
  const std::string* message = string_at(*body, {"error", "message"});
  if (!message && message_fallbacks) message = string_at(*body, {"message"});
  if (!message && message_fallbacks) message = string_at(*body, {"detail"});
  std::string text = message ? *message : fmt::format("Unknown {} Error", name);
  const FailureKind kind = kind_of_status(status, true);
  return fail(kind, fmt::format("{} API Error ({}): {}", name, http_status_text(status), text),
              status_subject(kind, status));
}

// The system message is sent even when its prompt is empty. Temperature and response format are
// left out entirely when not wanted.
Json chat_completions_body(std::string_view model, std::string_view system_prompt, std::string_view user_prompt,
                           bool json_mode, bool with_temperature) {
  Json body = Json::object();
  body["model"] = model;
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", system_prompt}});
  messages.push_back(Json{{"role", "user"}, {"content", user_prompt}});
  body["messages"] = std::move(messages);
  body["max_tokens"] = 4096;
  if (with_temperature) body["temperature"] = 0.3;
  if (json_mode) body["response_format"] = Json{{"type", "json_object"}};
  return body;
}

Result<std::string> send_chat_completion(const ChatProviderInfo& info, const DirectRecord& record,
                                         std::string_view system_prompt, std::string_view user_prompt, bool json_mode) {
  HttpRequest req;
  req.method = "POST";
  // The two parts are joined with nothing between them, so the origin must not end in a slash.
  req.url = record.endpoint.origin + std::string(info.path);
  req.headers.emplace_back("Authorization", "Bearer " + record.api_key);
  req.headers.emplace_back("Content-Type", "application/json");
  if (info.sends_referer) {
    req.headers.emplace_back("HTTP-Referer", std::string(kProductWebSite));
    req.headers.emplace_back("X-Title", std::string(kProductTitle));
  }
  req.body =
      to_json_text(chat_completions_body(record.model, system_prompt, user_prompt, json_mode, info.sends_temperature));
  return without_key(record,
                     read_provider_reply(info.name, http_send(*record.endpoint.http, req),
                                         {"choices", std::size_t{0}, "message", "content"}, info.message_fallbacks));
}

}  // namespace qarn

namespace qarn {

// An empty system prompt leaves out systemInstruction altogether. generationConfig is always sent,
// since it also holds the token limit.
Json generate_content_body(std::string_view system_prompt, std::string_view user_prompt, bool json_mode) {
  Json body = Json::object();
  Json part = Json::object();
  part["text"] = user_prompt;
  Json content = Json::object();
  content["role"] = "user";
  content["parts"] = Json::array({part});
  body["contents"] = Json::array({content});
  if (!system_prompt.empty()) {
    Json sys_part = Json::object();
    sys_part["text"] = system_prompt;
    Json sys = Json::object();
    sys["parts"] = Json::array({sys_part});
    body["systemInstruction"] = std::move(sys);
  }
  Json config = Json::object();
  if (json_mode) config["responseMimeType"] = "application/json";
  config["maxOutputTokens"] = 4096;
  body["generationConfig"] = std::move(config);
  return body;
}

// Works byte by byte, so a character of several bytes gives several escapes: "a/é" in UTF-8
// becomes "a%2F%C3%A9".
std::string percent_encode_segment(std::string_view segment) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    // Without the cast a byte above 127 could be negative where char is signed, and `c >> 4` would
    // index outside `digits`.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

Result<std::string> send_generate_content(const DirectRecord& record, std::string_view system_prompt,
                                          std::string_view user_prompt, bool json_mode) {
  HttpRequest req;
  req.method = "POST";
  // Encoding keeps a "/" or "?" in the model name from changing the path. The ":" before
  // generateContent is added afterwards and stays literal.
  req.url = record.endpoint.origin + "/v1beta/models/" + percent_encode_segment(record.model) + ":generateContent";
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("x-goog-api-key", record.api_key);
  req.body = to_json_text(generate_content_body(system_prompt, user_prompt, json_mode));
  return without_key(
      record, read_provider_reply("Gemini", http_send(*record.endpoint.http, req),
                                  {"candidates", std::size_t{0}, "content", "parts", std::size_t{0}, "text"}, false));
}

}  // namespace qarn
