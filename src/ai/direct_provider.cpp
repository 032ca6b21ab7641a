#include "ai/direct_provider.hpp"

#include "ai/prompts.hpp"

namespace qarn {

Result<std::string> DirectProvider::translate(const TranslateRequest& r) {
  const std::string system = build_system_prompt(kTranslateSystemPrompt, r.tone, r.custom_prompt);
  return chat_completion(system, build_translation_prompt(r), true);
}

// The hazard context is the backend's: the prompts are the same without it.
Result<std::string> DirectProvider::explain(const ExplainRequest& r) {
  const std::string system = build_system_prompt(kExplainSystemPrompt, r.tone, r.custom_prompt);
  return chat_completion(system, build_explain_user_prompt(r), true);
}

Result<std::string> DirectProvider::suggest(const SuggestRequest& r) {
  const std::string system = build_system_prompt(kSuggestSystemPrompt, r.tone, r.custom_prompt);
  return chat_completion(system, build_suggest_user_prompt(r), true);
}

Result<std::string> DirectProvider::lookup(std::string_view word, std::string_view context,
                                           std::string_view target_lang, std::string_view user_lang) {
  return default_lookup(*this, word, context, target_lang, user_lang);
}

Result<std::string> default_lookup(AiProvider& provider, std::string_view word, std::string_view context,
                                   std::string_view target_lang, std::string_view user_lang) {
  return provider.explain({.text = build_lookup_text(word, context),
                           .target_lang = std::string(target_lang),
                           .insight_lang = std::string(user_lang)});
}

}  // namespace qarn
