/*
 * Describes OpenRouter to the shared send_chat_completion, which does the request: the path sits
 * under /api, and of the three optional flags only sends_referer is on.
 */
#include "ai/openrouter.hpp"

namespace qarn {

const ChatProviderInfo kOpenRouterChat{
    .name = "OpenRouter",
    .path = "/api/v1/chat/completions",
    .sends_temperature = false,
    .sends_referer = true,
    .message_fallbacks = false,
};

Result<std::string> OpenRouterProvider::chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                                       bool json_mode) const {
  return send_chat_completion(kOpenRouterChat, record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
