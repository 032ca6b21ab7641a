/*
 * Describes OpenAI to the shared send_chat_completion, which does the request; of the three
 * optional flags only sends_temperature is on here.
 */
#include "ai/openai.hpp"

namespace qarn {

const ChatProviderInfo kOpenAiChat{
    .name = "OpenAI",
    .path = "/v1/chat/completions",
    .sends_temperature = true,
    .sends_referer = false,
    .message_fallbacks = false,
};

Result<std::string> OpenAiProvider::chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                                   bool json_mode) const {
  return send_chat_completion(kOpenAiChat, record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
