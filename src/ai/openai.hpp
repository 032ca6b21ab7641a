#pragma once
// OpenAI with the user's own key: chat completions at its public API host.
#include "ai/direct_provider.hpp"

namespace qarn {

inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";

// What sets OpenAI apart among the chat-completions providers.
extern const ChatProviderInfo kOpenAiChat;

class OpenAiProvider final : public DirectProvider {
 public:
  using DirectProvider::DirectProvider;
  Result<std::string> chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                      bool json_mode) const override;
};

}  // namespace qarn
