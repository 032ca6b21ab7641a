/*
 * Describes Mistral to the shared send_chat_completion, which does the request; of the three
 * optional flags only message_fallbacks is on, unlike for Groq or OpenAI.
 */
#include "ai/mistral.hpp"

namespace qarn {

const ChatProviderInfo kMistralChat{
    .name = "Mistral",
    .path = "/v1/chat/completions",
    .sends_temperature = false,
    .sends_referer = false,
    .message_fallbacks = true,
};

Result<std::string> MistralProvider::chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                                    bool json_mode) const {
  return send_chat_completion(kMistralChat, record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
