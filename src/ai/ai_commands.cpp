// The AI commands: each ensures the provider that matches its inputs, cuts
// its text to the caller's character limit and makes one provider call.
// Keys, tokens and prompts are only forwarded, never logged.
#include "ai/ai_commands.hpp"

#include <type_traits>

#include "ai/screen_batch.hpp"
#include "ai/service_state.hpp"
#include "util/utf8.hpp"

namespace qarn::commands {

namespace {

// Keeps the first `limit` characters of the text, never half a character.
void cut(std::string& text, std::uint64_t limit) { text.resize(utf8::take_chars(text, limit).size()); }

// Passes the backend session and the own-key choice on together, so the choice between them is not
// made here. A failure returns to the caller, where QARN_TRY ends the command before anything is
// sent.
Result<std::shared_ptr<AiProvider>> ensure(App& app, AiServiceState& state, const BackendArgs& b,
                                           const ByokArgs& byok) {
  return ensure_ai_provider(app, state, b.session_token, b.supabase_url, b.supabase_anon_key, byok);
}

// A failure is moved on whole, so its kind and subject survive along with its text. A success
// becomes one JSON string: a reply that is itself JSON text is not parsed here, and the receiver
// has to do that.
Answer text_answer(Result<std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  return Json(std::move(*reply));
}

}  // namespace

namespace {

// The provider for the call's inputs, then one operation on the cut text.
template <class Args, class Request>
Answer cut_and_ask(App& app, AiServiceState& state, Args& a,
                   Result<std::string> (AiProvider::*operation)(const Request&)) {
  // The provider comes first, so a failure here returns before the text is touched. This local
  // shared pointer also keeps the provider alive through the whole call, even if the state lets go
  // of it meanwhile.
  auto provider = QARN_TRY(ensure(app, state, a.backend, a.byok));
  // Only `text` is cut, and only in the command's own copy of the arguments. With a limit of 5,
  // "héllo wörld" becomes "héllo", counted in characters and not bytes; a limit of 0 leaves an
  // empty text and does not mean "no limit".
  cut(a.request.text, a.character_limit);
  // A shared pointer has no ->* operator, so it is dereferenced before the member pointer is
  // applied.
  return text_answer(((*provider).*operation)(a.request));
}

}  // namespace

// The arguments arrive by value, which lets cut_and_ask shorten the text in place. `state` is
// dereferenced here, so it must not be null; the same holds for the other commands that ensure a
// provider.
Answer translate_text(App& app, AiState state, TranslateTextArgs a) {
  return cut_and_ask(app, *state, a, &AiProvider::translate);
}

Answer explain_text(App& app, AiState state, ExplainTextArgs a) {
  return cut_and_ask(app, *state, a, &AiProvider::explain);
}

Answer generate_suggestions(App& app, AiState state, GenerateSuggestionsArgs a) {
  return cut_and_ask(app, *state, a, &AiProvider::suggest);
}

// Does not go through cut_and_ask, because a lookup carries no character limit and no `text`: the
// word and its context are forwarded in full.
Answer lookup_word(App& app, AiState state, LookupWordArgs a) {
  auto provider = QARN_TRY(ensure(app, *state, a.backend, a.byok));
  return text_answer(provider->lookup(a.request));
}

// Takes neither the AI state nor an own-key choice, so the batch always travels with the backend
// session. The qarn:: prefix picks the function of ai/screen_batch.hpp over this one of the same
// name.
Answer translate_screen_batch(App& app, TranslateScreenBatchArgs a) {
  return text_answer(qarn::translate_screen_batch(app, a.segments, a.target_lang, a.source_lang, a.tone,
                                                  a.custom_prompt, a.backend.session_token, a.backend.supabase_url,
                                                  a.backend.supabase_anon_key));
}

Answer test_byok_key(App& app, std::string provider, std::string api_key, std::optional<std::string> model) {
  // A missing model and an empty one are treated alike: both fall back to the default of the named
  // provider.
  std::string chosen = model && !model->empty() ? std::move(*model) : std::string(default_model_for(provider));
  // A provider for this test alone: the cached one and the settings stay untouched.
  auto tester = make_byok_provider(app, provider, std::move(api_key), std::move(chosen));
  // The test is a real translation of one word. Only whether it succeeds matters; the translated
  // text is dropped, and on failure the provider's error goes along with the general message.
  auto reply =
      tester->translate({.text = "hello", .source_lang = "Auto", .target_lang = "French", .user_lang = "English"});
  if (!reply) return fail("Key validation failed", reply.error());
  return Json("API key is valid.");
}

// Does no work and answers null. The text and lookup commands ensure their provider from the
// inputs of each call, so they don't depend on this one having run.
Answer refresh_ai_service(App& /*app*/, AiState /*state*/) { return Json(nullptr); }

// Answers an empty list without asking a provider.
Answer get_available_models(App& /*app*/) { return Json::array(); }

namespace {

// The hosted backend's session and the own-key choice, read in the order
// every AI command takes them.
Status read_backend_args(const CommandCall& c, BackendArgs& b) {
  // The first argument that can't be read ends the command, so the order of these reads decides
  // which error is reported when several are bad.
  b.session_token = QARN_TRY(command_arg_string(c, "sessionToken"));
  b.supabase_url = QARN_TRY(command_arg_string(c, "supabaseUrl"));
  b.supabase_anon_key = QARN_TRY(command_arg_string(c, "supabaseAnonKey"));
  return {};
}

// All four values are optional and stay absent when not sent. Whether they form a complete choice
// is not checked here.
Status read_byok_args(const CommandCall& c, ByokArgs& b) {
  b.enabled = QARN_TRY(command_arg_opt_bool(c, "byokEnabled"));
  b.provider = QARN_TRY(command_arg_opt_string(c, "byokProvider"));
  b.api_key = QARN_TRY(command_arg_opt_string(c, "byokApiKey"));
  b.model = QARN_TRY(command_arg_opt_string(c, "byokModel"));
  return {};
}

// Fills two separate fields instead of a struct because the style sits inside the request for the
// text commands but directly in the arguments for the screen batch.
Status read_style_args(const CommandCall& c, std::optional<std::string>& tone,
                       std::optional<std::string>& custom_prompt) {
  tone = QARN_TRY(command_arg_opt_string(c, "tone"));
  custom_prompt = QARN_TRY(command_arg_opt_string(c, "customPrompt"));
  return {};
}

// What the three text commands read after their own texts: the backend
// session, the character limit, the explanation's hazard context, the
// style and the own-key choice.
template <class Args>
Status read_text_command_rest(const CommandCall& c, Args& a) {
  QARN_TRY_STATUS(read_backend_args(c, a.backend));
  a.character_limit = QARN_TRY(command_arg_u64(c, "characterLimit"));
  // This must be `if constexpr`: the field is then named only for ExplainRequest, while a plain
  // `if` would need it in every request type that uses this template.
  if constexpr (std::is_same_v<decltype(a.request), ExplainRequest>)
    a.request.hazard_context = QARN_TRY(command_arg_opt_string(c, "hazardContext"));
  QARN_TRY_STATUS(read_style_args(c, a.request.tone, a.request.custom_prompt));
  return read_byok_args(c, a.byok);
}

// Like the other readers here, fills the arguments in a fixed order and then hands them to the
// command's body. `r` refers into `a`, so it must not be used once `a` has been moved.
Reply cmd_translate_text(const CommandCall& c) {
  TranslateTextArgs a;
  auto& r = a.request;
  r.text = QARN_TRY(command_arg_string(c, "text"));
  r.source_lang = QARN_TRY(command_arg_string(c, "sourceLang"));
  r.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  r.user_lang = QARN_TRY(command_arg_string(c, "userLang"));
  QARN_TRY_STATUS(read_text_command_rest(c, a));
  // The state is fetched after the arguments, so a bad argument is reported before a state that
  // can't be had.
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return translate_text(c.app, std::move(state), std::move(a));
}

Reply cmd_explain_text(const CommandCall& c) {
  ExplainTextArgs a;
  auto& r = a.request;
  r.text = QARN_TRY(command_arg_string(c, "text"));
  r.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  r.insight_lang = QARN_TRY(command_arg_string(c, "insightLang"));
  QARN_TRY_STATUS(read_text_command_rest(c, a));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return explain_text(c.app, std::move(state), std::move(a));
}

// `targetText` is sent in full: the character limit read below applies to `text` alone.
Reply cmd_generate_suggestions(const CommandCall& c) {
  GenerateSuggestionsArgs a;
  auto& r = a.request;
  r.text = QARN_TRY(command_arg_string(c, "text"));
  r.target_text = QARN_TRY(command_arg_string(c, "targetText"));
  r.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  r.insight_lang = QARN_TRY(command_arg_string(c, "insightLang"));
  QARN_TRY_STATUS(read_text_command_rest(c, a));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return generate_suggestions(c.app, std::move(state), std::move(a));
}

// Reads the session and the own-key choice directly, since read_text_command_rest would also ask
// for a character limit and a style.
Reply cmd_lookup_word(const CommandCall& c) {
  LookupWordArgs a;
  auto& r = a.request;
  r.word = QARN_TRY(command_arg_string(c, "word"));
  r.context = QARN_TRY(command_arg_string(c, "context"));
  r.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  r.user_lang = QARN_TRY(command_arg_string(c, "userLang"));
  QARN_TRY_STATUS(read_backend_args(c, a.backend));
  QARN_TRY_STATUS(read_byok_args(c, a.byok));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return lookup_word(c.app, std::move(state), std::move(a));
}

// Here the style is read before the session, the reverse of the text commands. That changes only
// which error comes first.
Reply cmd_translate_screen_batch(const CommandCall& c) {
  TranslateScreenBatchArgs a;
  a.segments = QARN_TRY(command_arg_string_pairs(c, "segments"));
  a.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  a.source_lang = QARN_TRY(command_arg_string(c, "sourceLang"));
  QARN_TRY_STATUS(read_style_args(c, a.tone, a.custom_prompt));
  QARN_TRY_STATUS(read_backend_args(c, a.backend));
  return translate_screen_batch(c.app, std::move(a));
}

Reply cmd_test_byok_key(const CommandCall& c) {
  auto provider = QARN_TRY(command_arg_string(c, "provider"));
  auto api_key = QARN_TRY(command_arg_string(c, "apiKey"));
  auto model = QARN_TRY(command_arg_opt_string(c, "model"));
  return test_byok_key(c.app, std::move(provider), std::move(api_key), std::move(model));
}

// The state is still fetched although the body ignores it, so the command fails when the state is
// not available.
Reply cmd_refresh_ai_service(const CommandCall& c) {
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return refresh_ai_service(c.app, std::move(state));
}

}  // namespace

}  // namespace qarn::commands

namespace qarn {

using namespace commands;

// The row count is fixed by kAiCommandCount in the header, so adding or removing a row means
// changing both. The commands that may wait for a network reply are marked Blocking; the two that
// answer at once run on Worker. `constinit` has the table ready before any dynamic initialization
// could read it.
constinit const CommandRows<kAiCommandCount> kAiCommandRows = {{
    {"translate_text", RunOn::Blocking, &cmd_translate_text},
    {"explain_text", RunOn::Blocking, &cmd_explain_text},
    {"generate_suggestions", RunOn::Blocking, &cmd_generate_suggestions},
    {"lookup_word", RunOn::Blocking, &cmd_lookup_word},
    {"translate_screen_batch", RunOn::Blocking, &cmd_translate_screen_batch},
    {"test_byok_key", RunOn::Blocking, &cmd_test_byok_key},
    {"refresh_ai_service", RunOn::Worker, &cmd_refresh_ai_service},
    {"get_available_models", RunOn::Worker, &with_app<get_available_models>},
}};

}  // namespace qarn
