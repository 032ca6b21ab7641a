#pragma once
// The language-model commands: their bodies and their rows of the command
// table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ai/provider.hpp"
#include "ai/service_state.hpp"
#include "core/command_rows.hpp"

namespace qarn::commands {

// The own-key choice that comes with each call.
using ByokArgs = ByokChoice;

struct BackendArgs {
  std::string session_token;
  std::string supabase_url;
  std::string supabase_anon_key;
};

// The provider's request as the page sent it; its text is cut to the
// character limit before the call.
struct TranslateTextArgs {
  TranslateRequest request;
  BackendArgs backend;
  std::uint64_t character_limit = 0;
  ByokArgs byok;
};

struct ExplainTextArgs {
  ExplainRequest request;
  BackendArgs backend;
  std::uint64_t character_limit = 0;
  ByokArgs byok;
};

struct GenerateSuggestionsArgs {
  SuggestRequest request;
  BackendArgs backend;
  std::uint64_t character_limit = 0;
  ByokArgs byok;
};

struct LookupWordArgs {
  LookupRequest request;
  BackendArgs backend;
  ByokArgs byok;
};

struct TranslateScreenBatchArgs {
  StringPairs segments;
  std::string target_lang, source_lang;
  std::optional<std::string> tone, custom_prompt;
  BackendArgs backend;
};

using AiState = std::shared_ptr<AiServiceState>;

Answer translate_text(App& app, AiState state, TranslateTextArgs args);
Answer explain_text(App& app, AiState state, ExplainTextArgs args);
Answer generate_suggestions(App& app, AiState state, GenerateSuggestionsArgs args);
Answer lookup_word(App& app, AiState state, LookupWordArgs args);
Answer translate_screen_batch(App& app, TranslateScreenBatchArgs args);
Answer test_byok_key(App& app, std::string provider, std::string api_key, std::optional<std::string> model);
Answer refresh_ai_service(App& app, AiState state);
Answer get_available_models(App& app);

}  // namespace qarn::commands

namespace qarn {

inline constexpr std::size_t kAiCommandCount = 8;
extern const CommandRows<kAiCommandCount> kAiCommandRows;

}  // namespace qarn
