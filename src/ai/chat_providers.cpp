/*
 * Holds the services that speak chat completions as a constant table with a lookup by id, and lets
 * one provider class serve them all by passing its row and its own record to the shared sender.
 */
#include "ai/chat_providers.hpp"

namespace qarn {

namespace {

// Flags a row doesn't name stay false. Ids must be unique, since the lookup stops at the first
// match.
constexpr ChatProviderInfo kRows[] = {
    {.id = "openrouter",
     .name = "OpenRouter",
     .origin = "https://openrouter.ai",
     .path = "/api/v1/chat/completions",
     .sends_referer = true},
    {.id = "groq", .name = "Groq", .origin = "https://api.groq.com", .path = "/openai/v1/chat/completions"},
    {.id = "zhipu", .name = "ZhipuAI", .origin = "https://open.bigmodel.cn", .path = "/api/paas/v4/chat/completions"},
    {.id = "openai",
     .name = "OpenAI",
     .origin = "https://api.openai.com",
     .path = "/v1/chat/completions",
     .sends_temperature = true},
    {.id = "mistral",
     .name = "Mistral",
     .origin = "https://api.mistral.ai",
     .path = "/v1/chat/completions",
     .message_fallbacks = true},
    // No version segment in DeepSeek's path.
    {.id = "deepseek",
     .name = "DeepSeek",
     .origin = "https://api.deepseek.com",
     .path = "/chat/completions",
     .sends_temperature = true},
};

}  // namespace

const std::span<const ChatProviderInfo> kChatProviders = kRows;

// The match is exact: "groq" finds its row, while "Groq" gives null.
const ChatProviderInfo* find_chat_provider(std::string_view id) {
  for (const auto& row : kChatProviders)
    if (row.id == id) return &row;
  return nullptr;
}

// The row supplies the path and flags, but the origin comes from the record's endpoint.
Result<std::string> ChatCompletionsProvider::chat_completion(std::string_view system_prompt,
                                                             std::string_view user_prompt, bool json_mode) const {
  return send_chat_completion(info_, record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
