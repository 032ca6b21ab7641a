/*
 * Describes Groq to the shared send_chat_completion, which does the request: the path sits under
 * /openai, and all three optional flags are off.
 */
#include "ai/groq.hpp"

namespace qarn {

const ChatProviderInfo kGroqChat{
    .name = "Groq",
    .path = "/openai/v1/chat/completions",
    .sends_temperature = false,
    .sends_referer = false,
    .message_fallbacks = false,
};

Result<std::string> GroqProvider::chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                                 bool json_mode) const {
  return send_chat_completion(kGroqChat, record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
