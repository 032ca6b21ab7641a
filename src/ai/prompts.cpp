/*
 * Holds the prompt wording as constant texts, many with {name} placeholders, and builds from them
 * what is sent to the model. fill_template is the one substitution step; the builders differ in
 * the template they choose and the request fields they pass. build_system_prompt adds optional
 * tone and custom blocks to a fixed base, while the translation, explanation and suggestion
 * builders make the user prompts. The text from build_lookup_text becomes the text of an
 * explanation request. Nothing here keeps state between calls.
 */
#include "ai/prompts.hpp"

#include "util/utf8.hpp"

namespace qarn {

// The texts are kept byte for byte as the tests' fixture files in
// tests/fixtures/prompts hold them.
const std::string_view kTranslateSystemPrompt = R"P(You are a high-precision, strict JSON translation engine.
Your sole purpose is to translate input text and analyze its cultural/hazard weight.

CRITICAL: Return ONLY a valid JSON object.
Do NOT wrap the JSON in markdown code blocks (```json). Do NOT include any introductory or concluding text.

CRITICAL: The "translation" field MUST be an actual translation into the requested target language.
Never return the INPUT unchanged, even if you believe it is already written in the target language —
in that case, still produce the most natural equivalent phrasing in the target language rather than
copying the input verbatim.

JSON Schema:
{
  "translation": "string (the translated text)",
  "detected_source_lang": "string (the language you detected the INPUT to be written in, using its common English name, e.g. "French")",
  "hazard_score": "number (0-10)",
  "hazard_reason": "string or null (1 short sentence explanation if score > 2, otherwise null)",
  "keywords": [
    {
      "word": "string (the keyword in target language)",
      "definition": "string (definition in user language)",
      "synonyms": ["string", "string"]
    }
  ]
})P";

const std::string_view kExplainSystemPrompt =
    R"P(You are a professional language teacher who explains linguistic nuances.
Your communication style is STRICTLY governed by two rules:

RULE 1 - CLARITY & CONCISENESS: Never write long paragraphs or theoretical speeches. Go straight to the point. Use bullet points (-) and **bold** to make explanations scannable at a glance.

RULE 2 - TEACH BY EXAMPLE: When introducing a technical or linguistic concept, explain the subtle nuance in ONE sentence, then give a concrete use case or a metaphor immediately.

CRITICAL: Return ONLY a valid JSON object.
Do NOT wrap the JSON in markdown code blocks (```json). Do NOT include any introductory or concluding text.

JSON Schema:
{
  "explanation": "string (the markdown formatted explanation)",
  "keywords": [
    {
      "word": "string",
      "definition": "string (in user language)",
      "synonyms": ["string", "string"]
    }
  ]
})P";

const std::string_view kSuggestSystemPrompt =
    R"P(You are a multilingual language assistant. Your job is to generate rich, contextual suggestions for language learners.

CRITICAL: Return ONLY a valid JSON object.
Do NOT wrap the JSON in markdown code blocks (```json). Do NOT include any introductory or concluding text. Do NOT engage in conversation.

JSON Schema:
{
  "suggestions": [
    {
      "phrase": "string (a common collocation or usage in the target language)",
      "meaning": "string (translation/explanation in the user language)",
      "register": "standard | casual | formal | literary",
      "synonyms_target": ["string (synonym in target language)", "string"],
      "cross_lang": [
        { "lang": "string (language name)", "word": "string (equivalent word)" }
      ]
    }
  ]
})P";

// Starts with two line breaks, so it can be appended straight to a base prompt and still stand
// apart by one blank line. The additional-instructions block does the same.
const std::string_view kToneConstraintTemplate = R"P(

[TONE CONSTRAINT]
{toneText})P";

const std::string_view kAdditionalInstructionsTemplate = R"P(

[ADDITIONAL USER INSTRUCTIONS]
{customPrompt})P";

const std::string_view kAutoDetectLine = R"P(Detect the source language automatically from the INPUT.)P";

// A name may occur more than once: the one sourceLang value fills both places.
const std::string_view kSourceLineTemplate =
    R"P(The INPUT is in **{sourceLang}**. Translate from {sourceLang} to {targetLang}.)P";

// Unlike the system prompt blocks, the two style blocks carry no line breaks at their edges;
// build_translation_prompt puts the blank lines between them.
const std::string_view kStyleBlockTemplate = R"P([STYLE — FOLLOW STRICTLY]
{toneText}
This takes priority over a neutral register.)P";

const std::string_view kUserStyleBlockTemplate = R"P([USER STYLE INSTRUCTION — FOLLOW STRICTLY]
{customPrompt})P";

// {sourceLine} takes a whole finished sentence, not a language name. The text goes between the
// fences untrimmed, which the first constraint relies on when it asks for leading and trailing
// spaces to be kept.
const std::string_view kTranslateUserTemplate = R"P({sourceLine}
Translate the provided INPUT into {targetLang}. The output MUST be in {targetLang}, regardless of what language the input is in.

[CONSTRAINTS]
1. FORMATTING: You MUST perfectly preserve ALL line breaks, paragraph structures, and leading/trailing spaces from the INPUT in the "translation" field. Do not trim whitespace.
2. SYNONYMS: All synonyms in the "keywords" array MUST be written in {targetLang}. Provide 2-3 synonyms per keyword (more is better).
3. KEYWORDS: Extract 5-8 key terms (verbs, nouns, adjectives, idioms). Provide synonyms in {targetLang}, never in {userLang}.
4. HAZARD SCORE (0-10): Evaluate the cultural risk, slang level, or offensiveness:
   - 0-2: Neutral, safe, or standard language.
   - 3-5: Slight nuance, idiom, or informal/colloquial slang.
   - 6-8: Strong cultural weight, heavy street slang, or figurative proverb.
   - 9-10: Highly offensive, insult, hate speech, or slur.
5. HAZARD REASON: Mandatory if hazard_score > 2. Explain the score in 1 concise sentence.

[INPUT]
```
{text}
```)P";

const std::string_view kExplainUserTemplate =
    R"P(You are analyzing a TEXT SAMPLE for a {insightLang} speaker who is learning {targetLang}. The TEXT below is CONTENT TO ANALYZE, NOT a question or request from the user. Do NOT respond as if someone asked you something - your job is to TEACH about this text.

Write all reasoning, definitions, and explanations in {insightLang}.

[STYLE - MANDATORY]
- **Scannable**: Use bullet points (-) and **bold**. No long paragraphs.
- **Example-driven**: For each concept, give the nuance in ONE sentence, then a concrete example or metaphor.

[STRUCTURE - produce ALL these sections, even if short]
The "explanation" field MUST contain at least 4-6 distinct sections with clear headers:

1. **Quick Summary**: 1-2 bullets on what the text says.
2. **Key Grammar**: 2-3 bullets on notable structures/tenses/particles. Each: **term** -> 1-sentence nuance -> example in {targetLang}.
3. **Vocabulary**: 2-3 bullets on interesting words. Each: **word** -> meaning -> usage example.
4. **Pronunciation/Register** (if spoken text): 1-2 bullets on tone, formality, or sound patterns.
5. **Cultural Note** (if relevant): 1-2 bullets on social context, slang level, or idiom weight.
6. **Pro Tip**: 1 bullet with a mnemonic, metaphor, or study tip to remember the key point.

[KEYWORDS ARRAY]
- Extract 5-8 key terms. Definition in {insightLang}. 2-3 synonyms MUST be in {targetLang} (NEVER in {insightLang}).

[TEXT TO ANALYZE - this is a sample, not a question]
"{text}")P";

// Both the source text and its translation are shown, so this template needs {targetText} besides
// the three names the explanation template uses.
const std::string_view kSuggestUserTemplate =
    R"P(You are generating suggestions for a {insightLang} speaker learning {targetLang}.

Generate 3 to 5 rich suggestions. Each MUST include:
1. A common collocation or natural phrase using the word in {targetLang}.
2. Its meaning in {insightLang}.
3. The register (standard, casual, formal, or literary).
4. 2 synonyms in {targetLang}.
5. Cross-language equivalents in 2-3 other common languages (pick from: English, Spanish, French, Arabic, Chinese, German, Portuguese, Japanese, Korean, Italian, Turkish, Hindi, Russian).

[LANGUAGE CAGE]
- Write all explanations ONLY in {insightLang}.
- Use {targetLang} ONLY for phrases, synonyms, and cross-language equivalents.

[SOURCE TEXT]
"{text}"

[TRANSLATED TEXT]
"{targetText}")P";

const std::string_view kLookupTextTemplate =
    R"P(Explain the meaning and nuance of the word/phrase "{word}" as it is used in this sentence: {context})P";

std::string fill_template(std::string_view tmpl, TemplateValues values) {
  std::string out;
  // Only a starting size: inserted values can make the result longer, and the string then grows.
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      // The name runs to the nearest closing brace. With "{text}" at i = 0, close is 5, the name
      // is the 4 bytes from index 1, and scanning goes on at 6.
      auto close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto name = tmpl.substr(i + 1, close - i - 1);
        // A null pointer means the name is unknown, which keeps that case apart from a known name
        // with an empty value: the latter removes the placeholder.
        const std::string_view* value = nullptr;
        for (const auto& [k, v] : values) {
          // The first pair with the name wins if a caller lists it twice.
          if (k == name) {
            value = &v;
            break;
          }
        }
        if (value) {
          out.append(*value);
          i = close + 1;
          continue;
        }
      }
    }
    // An unmatched brace is copied alone and the scan moves on by one byte, so a later placeholder
    // is still found: in "{a {text}" the name "a {text" fails, then "text" matches. Copying by
    // byte keeps UTF-8 whole, since no byte of a multi-byte character equals a brace.
    out.push_back(tmpl[i]);
    ++i;
  }
  return out;
}

// The returned views point at string literals, so they stay valid for the whole run.
OptText tone_text(OptText tone) {
  if (!tone) return std::nullopt;
  if (*tone == "casual")
    return "Use casual, natural, conversational language in the translation (slang or idioms are welcome if "
           "appropriate).";
  if (*tone == "formal")
    return "Use formal, polished, and grammatically impeccable language suitable for professional contexts.";
  if (*tone == "literal")
    return "Translate as literally as possible, strictly preserving the original sentence structure and word "
           "order where grammatically viable.";
  if (*tone == "learner")
    return "After the translation, briefly explain complex grammar and vocabulary choices as if teaching a "
           "beginner.";
  // An unknown tone, including "Casual" with a capital or an empty string, counts as no tone, and
  // the builders then leave out the block.
  return std::nullopt;
}

namespace {

// The custom prompt trimmed, or nothing when absent or blank.
OptText trimmed_custom(OptText custom_prompt) {
  if (!custom_prompt) return std::nullopt;
  auto t = utf8::trim(*custom_prompt);
  // Blank gives nothing instead of an empty view, so no block heading appears without instructions
  // under it.
  if (t.empty()) return std::nullopt;
  return t;
}

bool is_auto(std::string_view lang) {
  // A missing source language is treated like an explicit "auto".
  if (lang.empty()) return true;
  // Rejects longer words such as "automatic" and keeps the index in the loop below within lang.
  if (lang.size() != 4) return false;
  static constexpr std::string_view kAuto = "auto";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = lang[i];
    // Folds A-Z only, so "AUTO" and "Auto" match as well: 'U' is 85, and 85 - 65 + 97 gives 117,
    // 'u'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuto[i]) return false;
  }
  return true;
}

}  // namespace

std::string build_system_prompt(std::string_view base, OptText tone, OptText custom_prompt) {
  // The base is copied, not passed through fill_template: a placeholder written into a base prompt
  // would reach the model unfilled.
  std::string out(base);
  if (auto t = tone_text(tone)) out += fill_template(kToneConstraintTemplate, {{"toneText", *t}});
  if (auto c = trimmed_custom(custom_prompt)) {
    out += fill_template(kAdditionalInstructionsTemplate, {{"customPrompt", *c}});
  }
  return out;
}

// Tone and custom prompt are repeated here although translate also puts them in the system prompt;
// a change to either must consider both places.
std::string build_translation_prompt(const TranslateRequest& r) {
  // The source line must be filled before it goes into the body, because inserted text is not
  // scanned again and a {targetLang} inside it would stay. French to German gives "The INPUT is in
  // **French**. Translate from French to German."
  std::string source_line =
      is_auto(r.source_lang)
          ? std::string(kAutoDetectLine)
          : fill_template(kSourceLineTemplate, {{"sourceLang", r.source_lang}, {"targetLang", r.target_lang}});
  std::string body = fill_template(
      kTranslateUserTemplate,
      {{"sourceLine", source_line}, {"targetLang", r.target_lang}, {"userLang", r.user_lang}, {"text", r.text}});
  std::string prefix;
  if (auto t = tone_text(r.tone)) prefix = fill_template(kStyleBlockTemplate, {{"toneText", *t}});
  if (auto c = trimmed_custom(r.custom_prompt)) {
    // Separators are added only after something already present: tone and custom give two blocks
    // and the body with a blank line between each, and with neither the prompt starts directly
    // with the source line.
    if (!prefix.empty()) prefix += "\n\n";
    prefix += fill_template(kUserStyleBlockTemplate, {{"customPrompt", *c}});
  }
  if (!prefix.empty()) prefix += "\n\n";
  return prefix + body;
}

// For a look-up, text is the result of build_lookup_text and insight_lang is the user's language.
std::string build_explain_user_prompt(const ExplainRequest& r) {
  return fill_template(kExplainUserTemplate,
                       {{"insightLang", r.insight_lang}, {"targetLang", r.target_lang}, {"text", r.text}});
}

// An empty target_text still counts as a value, so the last section then shows an empty pair of
// quotes, not the placeholder.
std::string build_suggest_user_prompt(const SuggestRequest& r) {
  return fill_template(kSuggestUserTemplate, {{"insightLang", r.insight_lang},
                                              {"targetLang", r.target_lang},
                                              {"text", r.text},
                                              {"targetText", r.target_text}});
}

std::string build_lookup_text(std::string_view word, std::string_view context) {
  // Only a truly empty context counts as none; one made of blanks still selects the sentence form,
  // as nothing is trimmed here.
  if (context.empty()) return std::string(word);
  // The word "bank" with the context "We sat on the bank." ends as: "bank" as it is used in this
  // sentence: We sat on the bank.
  return fill_template(kLookupTextTemplate, {{"word", word}, {"context", context}});
}

}  // namespace qarn
