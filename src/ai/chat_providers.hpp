#pragma once
// The six own-key providers that speak chat completions: one row each in
// kChatProviders, all served by ChatCompletionsProvider. (Gemini speaks
// generateContent: gemini.hpp.)
#include <span>
#include <string>
#include <string_view>

#include "ai/direct_provider.hpp"

namespace qarn {

extern const std::span<const ChatProviderInfo> kChatProviders;

// The row of a provider id, or nothing.
const ChatProviderInfo* find_chat_provider(std::string_view id);

class ChatCompletionsProvider final : public DirectProvider {
 public:
  ChatCompletionsProvider(const ChatProviderInfo& info, std::string api_key, std::string model, DirectEndpoint endpoint)
      : DirectProvider(std::move(api_key), std::move(model), std::move(endpoint)), info_(info) {}

  Result<std::string> chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                      bool json_mode) const override;

  const ChatProviderInfo& info() const { return info_; }

 private:
  const ChatProviderInfo& info_;  // a row of kChatProviders, which lives as long as the program
};

}  // namespace qarn
