/*
 * Passes both prompts and the stored record to send_generate_content, not to the
 * send_chat_completion the OpenAI provider uses.
 */
#include "ai/gemini.hpp"

namespace qarn {

Result<std::string> GeminiProvider::chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                                    bool json_mode) const {
  return send_generate_content(record_, system_prompt, user_prompt, json_mode);
}

}  // namespace qarn
