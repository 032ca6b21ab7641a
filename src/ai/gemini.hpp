#pragma once
// Gemini with the user's own key: generateContent at its public API host.
#include "ai/direct_provider.hpp"

namespace qarn {

inline constexpr std::string_view kGeminiId = "gemini";
inline constexpr std::string_view kGeminiOrigin = "https://generativelanguage.googleapis.com";

class GeminiProvider final : public DirectProvider {
 public:
  using DirectProvider::DirectProvider;
  Result<std::string> chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                      bool json_mode) const override;
};

}  // namespace qarn
