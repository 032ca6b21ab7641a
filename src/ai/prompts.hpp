#pragma once
// The prompt texts of the direct providers and their builders. Every prompt
// the program sends is here; requests to the hosted backend carry fields,
// never a prompt.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/provider.hpp"

namespace qarn {

extern const std::string_view kTranslateSystemPrompt;
extern const std::string_view kExplainSystemPrompt;
extern const std::string_view kSuggestSystemPrompt;
extern const std::string_view kToneConstraintTemplate;
extern const std::string_view kAdditionalInstructionsTemplate;
extern const std::string_view kAutoDetectLine;
extern const std::string_view kSourceLineTemplate;
extern const std::string_view kStyleBlockTemplate;
extern const std::string_view kUserStyleBlockTemplate;
extern const std::string_view kTranslateUserTemplate;
extern const std::string_view kExplainUserTemplate;
extern const std::string_view kSuggestUserTemplate;
extern const std::string_view kLookupTextTemplate;

using OptText = std::optional<std::string_view>;
using TemplateValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Replaces each {name} of the template by its value in one pass: inserted
// text is never scanned again, so user text holding "{targetLang}" stays as
// it is. A placeholder without a value is left standing.
std::string fill_template(std::string_view tmpl, TemplateValues values);

// The sentence of one of the four tones ("casual", "formal", "literal",
// "learner", matched exactly), or nothing.
OptText tone_text(OptText tone);

// base, then the tone block, then the trimmed custom instructions.
std::string build_system_prompt(std::string_view base, OptText tone, OptText custom_prompt);

// The user prompt of a translation: the style blocks, then the body.
std::string build_translation_prompt(const TranslateRequest& request);

// Tone and custom prompt shape only the system prompt of these two.
std::string build_explain_user_prompt(const ExplainRequest& request);
std::string build_suggest_user_prompt(const SuggestRequest& request);

// What a look-up explains: the word alone without a context, else the
// word in its sentence.
std::string build_lookup_text(std::string_view word, std::string_view context);

}  // namespace qarn
