/*
 * Describes ZhipuAI's chat endpoint as constant data and passes it, with the provider's record, to
 * the shared send_chat_completion.
 */
#include "ai/zhipu.hpp"

namespace qarn {

const ChatProviderInfo kZhipuChat{
    .name = "ZhipuAI",
    .path = "/api/paas/v4/chat/completions",
    .sends_temperature = false,
    .sends_referer = false,
    .message_fallbacks = false,
};

Result<std::string> ZhipuProvider::chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                                  bool json_mode) const {
  // The shared sender's result goes back unchanged, errors included.
  return send_chat_completion(kZhipuChat, record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
