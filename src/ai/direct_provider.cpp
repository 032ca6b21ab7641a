/*
 * Turns translate, explain and suggest requests into one system prompt and one user prompt each,
 * then hands both to the subclass's chat_completion. JSON mode is on for all three because their
 * system prompts demand a bare JSON object as the reply.
 */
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

Result<std::string> DirectProvider::lookup(const LookupRequest& r) { return default_lookup(*this, r); }

Result<std::string> default_lookup(AiProvider& provider, const LookupRequest& r) {
  // Calls the virtual explain, so the look-up works for any AiProvider and follows whatever
  // explanation path that provider has.
  return provider.explain(
      {.text = build_lookup_text(r.word, r.context), .target_lang = r.target_lang, .insight_lang = r.user_lang});
}

}  // namespace qarn
