// The AI commands: each ensures the provider that matches its inputs, cuts
// its text to the caller's character limit and makes one provider call.
// Keys, tokens and prompts are only forwarded, never logged.
#include "ai/ai_commands.hpp"

#include "ai/screen_batch.hpp"
#include "ai/service_state.hpp"
#include "util/utf8.hpp"

namespace qarn::commands {

namespace {

std::optional<std::string_view> opt(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// The first `limit` characters of the text, never half a character.
std::string cut(std::string_view text, std::uint64_t limit) { return std::string(utf8::take_chars(text, limit)); }

Result<std::shared_ptr<AiProvider>> ensure(App& app, AiServiceState& state, const BackendArgs& b,
                                           const ByokArgs& byok) {
  return ensure_ai_provider(app, state, b.session_token, b.supabase_url, b.supabase_anon_key, byok);
}

Answer text_answer(Result<std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  return Json(std::move(*reply));
}

}  // namespace

Answer translate_text(App& app, AiState state, TranslateTextArgs a) {
  auto provider = QARN_TRY(ensure(app, *state, a.backend, a.byok));
  const std::string text = cut(a.text, a.character_limit);
  return text_answer(provider->translate(text, a.source_lang, a.target_lang, a.user_lang, opt(a.tone),
                                         opt(a.custom_prompt)));
}

Answer explain_text(App& app, AiState state, ExplainTextArgs a) {
  auto provider = QARN_TRY(ensure(app, *state, a.backend, a.byok));
  const std::string text = cut(a.text, a.character_limit);
  return text_answer(provider->explain(text, a.target_lang, a.insight_lang, opt(a.hazard_context), opt(a.tone),
                                       opt(a.custom_prompt)));
}

Answer generate_suggestions(App& app, AiState state, GenerateSuggestionsArgs a) {
  auto provider = QARN_TRY(ensure(app, *state, a.backend, a.byok));
  const std::string text = cut(a.text, a.character_limit);
  return text_answer(provider->suggest(text, a.target_text, a.target_lang, a.insight_lang, opt(a.tone),
                                       opt(a.custom_prompt)));
}

Answer lookup_word(App& app, AiState state, LookupWordArgs a) {
  auto provider = QARN_TRY(ensure(app, *state, a.backend, a.byok));
  return text_answer(provider->lookup(a.word, a.context, a.target_lang, a.user_lang));
}

Answer translate_screen_batch(App& app, TranslateScreenBatchArgs a) {
  return text_answer(qarn::translate_screen_batch(app, a.segments, a.target_lang, a.source_lang, opt(a.tone),
                                                  opt(a.custom_prompt), a.backend.session_token,
                                                  a.backend.supabase_url, a.backend.supabase_anon_key));
}

Answer test_byok_key(App& app, std::string provider, std::string api_key, std::optional<std::string> model) {
  std::string chosen = model && !model->empty() ? std::move(*model) : std::string(default_model_for(provider));
  // A provider for this test alone: the cached one and the settings stay untouched.
  auto tester = make_byok_provider(app, provider, std::move(api_key), std::move(chosen));
  auto reply = tester->translate("hello", "Auto", "French", "English", std::nullopt, std::nullopt);
  if (!reply) return fail("Key validation failed: " + reply.error());
  return Json("API key is valid.");
}

Answer refresh_ai_service(App& /*app*/, AiState /*state*/) { return Json(nullptr); }

Answer get_available_models(App& /*app*/) { return Json::array(); }

}  // namespace qarn::commands
