#pragma once
// The common body of the seven own-key providers: translate, explain and
// suggest build their prompts and make one chat completion; a look-up is
// an explanation of the word in its sentence. ChatCompletionsProvider and
// GeminiProvider add only their chat_completion.
#include <memory>
#include <string>
#include <string_view>

#include "ai/direct_chat.hpp"
#include "ai/provider.hpp"

namespace qarn {

class DirectProvider : public AiProvider {
 public:
  DirectProvider(std::string api_key, std::string model, DirectEndpoint endpoint)
      : record_{std::move(api_key), std::move(model), std::move(endpoint)} {}

  // One request to the provider: the model's reply text or an error text.
  virtual Result<std::string> chat_completion(std::string_view system_prompt, std::string_view user_prompt,
                                              bool json_mode) const = 0;

  Result<std::string> translate(const TranslateRequest& request) override;
  Result<std::string> explain(const ExplainRequest& request) override;
  Result<std::string> suggest(const SuggestRequest& request) override;
  Result<std::string> lookup(const LookupRequest& request) override;

  const std::string& api_key() const { return record_.api_key; }
  const std::string& model() const { return record_.model; }
  const DirectEndpoint& endpoint() const { return record_.endpoint; }

 protected:
  const DirectRecord record_;
};

// The default look-up: explain the word (in its sentence, when one is
// given) with the user's language as the language of the explanation, and
// no hazard context, tone or custom prompt.
Result<std::string> default_lookup(AiProvider& provider, const LookupRequest& request);

}  // namespace qarn
