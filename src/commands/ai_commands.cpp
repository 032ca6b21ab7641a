#include "commands/ai_commands.hpp"
#include "commands/not_built.hpp"

namespace qarn::commands {

Answer translate_text(App& /*app*/, AiState /*state*/, TranslateTextArgs /*args*/) {
  return not_built("translate_text");
}

Answer explain_text(App& /*app*/, AiState /*state*/, ExplainTextArgs /*args*/) {
  return not_built("explain_text");
}

Answer generate_suggestions(App& /*app*/, AiState /*state*/, GenerateSuggestionsArgs /*args*/) {
  return not_built("generate_suggestions");
}

Answer lookup_word(App& /*app*/, AiState /*state*/, LookupWordArgs /*args*/) {
  return not_built("lookup_word");
}

Answer translate_screen_batch(App& /*app*/, TranslateScreenBatchArgs /*args*/) {
  return not_built("translate_screen_batch");
}

Answer test_byok_key(App& /*app*/, std::string /*provider*/, std::string /*api_key*/, std::optional<std::string> /*model*/) {
  return not_built("test_byok_key");
}

Answer refresh_ai_service(App& /*app*/, AiState /*state*/) {
  return not_built("refresh_ai_service");
}

Answer get_available_models(App& /*app*/) {
  return not_built("get_available_models");
}

}  // namespace qarn::commands
