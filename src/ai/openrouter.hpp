#pragma once
// OpenRouter with the user's own key: chat completions at its public API host.
#include "ai/direct_provider.hpp"

namespace qarn {

inline constexpr std::string_view kOpenRouterOrigin = "https://openrouter.ai";

// What sets OpenRouter apart among the chat-completions providers.
extern const ChatProviderInfo kOpenRouterChat;

class OpenRouterProvider final : public DirectProvider {
 public:
  using DirectProvider::DirectProvider;
  Result<std::string> chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                      bool json_mode) const override;
};

}  // namespace qarn
