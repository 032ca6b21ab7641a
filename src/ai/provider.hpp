#pragma once
// The one polymorphic interface of the language-model service: the hosted
// backend's proxy client and the seven own-key providers implement it.
//
// Implementations hold only data fixed at construction, so one object may
// serve several command tasks at once; it is held as a shared handle and
// lives until the last task that copied the handle is done.
//
// Every operation blocks on the network until the reply (or its failure)
// is complete: call it from a command task or the blocking pool, never
// from the event-loop thread. Each answers the model's reply text, or an
// error text fit to show.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn {

// One request of each operation, as the command read it. Optional texts:
// none and the empty text are different values (the backend is sent null
// for the one and "" for the other).
struct TranslateRequest {
  std::string text, source_lang, target_lang, user_lang;
  std::optional<std::string> tone, custom_prompt;
};

struct ExplainRequest {
  std::string text, target_lang, insight_lang;
  std::optional<std::string> hazard_context, tone, custom_prompt;
};

struct SuggestRequest {
  std::string text, target_text, target_lang, insight_lang;
  std::optional<std::string> tone, custom_prompt;
};

// A word and the sentence it was found in (empty: none).
struct LookupRequest {
  std::string word, context, target_lang, user_lang;
};

class AiProvider {
 public:
  virtual ~AiProvider() = default;

  virtual Result<std::string> translate(const TranslateRequest& request) = 0;
  virtual Result<std::string> explain(const ExplainRequest& request) = 0;
  virtual Result<std::string> suggest(const SuggestRequest& request) = 0;
  // The own-key providers answer a look-up with their shared default body
  // (an explanation of the word); the backend client has its own action.
  virtual Result<std::string> lookup(const LookupRequest& request) = 0;
};

using AiProviderHandle = std::shared_ptr<AiProvider>;

}  // namespace qarn
