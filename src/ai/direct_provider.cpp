#include "ai/direct_provider.hpp"

#include "ai/prompts.hpp"

namespace qarn {

Result<std::string> DirectProvider::translate(std::string_view text, std::string_view source_lang,
                                              std::string_view target_lang, std::string_view user_lang,
                                              std::optional<std::string_view> tone,
                                              std::optional<std::string_view> custom_prompt) {
  const std::string system = build_system_prompt(kTranslateSystemPrompt, tone, custom_prompt);
  const std::string user = build_translation_prompt(text, source_lang, target_lang, user_lang, tone, custom_prompt);
  return chat_completion(system, user, true);
}

Result<std::string> DirectProvider::explain(std::string_view text, std::string_view target_lang,
                                            std::string_view insight_lang,
                                            std::optional<std::string_view> /*hazard_context*/,
                                            std::optional<std::string_view> tone,
                                            std::optional<std::string_view> custom_prompt) {
  const std::string system = build_system_prompt(kExplainSystemPrompt, tone, custom_prompt);
  const std::string user = build_explain_user_prompt(text, target_lang, insight_lang);
  return chat_completion(system, user, true);
}

Result<std::string> DirectProvider::suggest(std::string_view text, std::string_view target_text,
                                            std::string_view target_lang, std::string_view insight_lang,
                                            std::optional<std::string_view> tone,
                                            std::optional<std::string_view> custom_prompt) {
  const std::string system = build_system_prompt(kSuggestSystemPrompt, tone, custom_prompt);
  const std::string user = build_suggest_user_prompt(text, target_text, target_lang, insight_lang);
  return chat_completion(system, user, true);
}

Result<std::string> DirectProvider::lookup(std::string_view word, std::string_view context,
                                           std::string_view target_lang, std::string_view user_lang) {
  return default_lookup(*this, word, context, target_lang, user_lang);
}

Result<std::string> default_lookup(AiProvider& provider, std::string_view word, std::string_view context,
                                   std::string_view target_lang, std::string_view user_lang) {
  const std::string text = build_lookup_text(word, context);
  return provider.explain(text, target_lang, user_lang, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace qarn
