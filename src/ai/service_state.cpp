/*
 * Chooses, builds and caches the provider that answers the AI text commands. ensure_ai_provider
 * joins the inputs of a call into one key, compares it with the key of the cached provider, and on
 * a difference builds either an own-key provider or the backend client. The cache and its key live
 * in AiServiceState under two locks, while the endpoints there are read without one because they
 * stay as created. create_ai_service_state has to run first, since it supplies that state.
 */
#include "ai/service_state.hpp"

#include <fmt/format.h>

#include "ai/chat_providers.hpp"
#include "ai/gemini.hpp"
#include "ai/supabase_proxy.hpp"
#include "net/http_client.hpp"
#include "store/machine_id.hpp"
#include "store/settings.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace {

// Sends nothing: the key of an unknown provider id must not travel.
class UnsupportedProvider final : public AiProvider {
 public:
  explicit UnsupportedProvider(std::string id) : error_(fmt::format("Unsupported provider: {}", utf8::excerpt(id))) {}
  Result<std::string> translate(const TranslateRequest&) override { return fail(error_); }
  Result<std::string> explain(const ExplainRequest&) override { return fail(error_); }
  Result<std::string> suggest(const SuggestRequest&) override { return fail(error_); }
  Result<std::string> lookup(const LookupRequest&) override { return fail(error_); }

 private:
  std::string error_;
};

// The own-key providers and the model each uses when none is chosen.
struct ProviderEntry {
  std::string_view id;
  std::string_view default_model;
};

constexpr ProviderEntry kProviders[] = {
    {"groq", "llama-3.1-8b-instant"},
    {"zhipu", "glm-5.2"},
    {"gemini", "gemini-2.0-flash"},
    {"openai", "gpt-4o-mini"},
    {"mistral", "mistral-small-latest"},
    {"deepseek", "deepseek-chat"},
    {"openrouter", "google/gemini-2.0-flash-exp:free"},
};

const ProviderEntry* find_provider(std::string_view id) {
  for (const auto& e : kProviders) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Looks the id up among the chat providers, then compares it with the Gemini id; any other id ends
// in UnsupportedProvider before an HTTP client is made. The endpoint is the loopback override if
// there is one, otherwise the origin that belongs to the id.
std::shared_ptr<AiProvider> build_byok(std::string_view id, std::string key, std::string model,
                                       const AiEndpoints& endpoints, const NetworkTrust& trust) {
  const ChatProviderInfo* chat = find_chat_provider(id);
  if (!chat && id != kGeminiId) return std::make_shared<UnsupportedProvider>(std::string(id));
  DirectEndpoint ep;
  auto origin = url_origin(endpoints.origin);
  if (origin && is_loopback_host(origin->host)) {
    ep.origin = endpoints.origin;
    while (!ep.origin.empty() && ep.origin.back() == '/') ep.origin.pop_back();
  } else {
    ep.origin = std::string(chat ? chat->origin : kGeminiOrigin);
  }
  ep.http = new_http_client(trust);
  if (chat) return std::make_shared<ChatCompletionsProvider>(*chat, std::move(key), std::move(model), std::move(ep));
  return std::make_shared<GeminiProvider>(std::move(key), std::move(model), std::move(ep));
}

bool present_non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The endpoints the app's AI state was created with; none without one.
AiEndpoints endpoints_of(App& app) {
  auto state = app.state<AiServiceState>();
  return state ? state->endpoints : AiEndpoints{};
}

}  // namespace

std::shared_ptr<HttpClient> new_ai_http_client(App& app) { return new_http_client(network_trust(app)); }

std::shared_ptr<AiServiceState> create_ai_service_state(App& app, AiEndpoints endpoints) {
  auto state = std::make_shared<AiServiceState>();
  state->endpoints = std::move(endpoints);
  // This provider is a placeholder. config_key starts empty, while a built key has at least its
  // seven bars, so the first ensure_ai_provider call that reaches the comparison replaces it.
  state->provider = make_backend_provider(app, "default", "", "", "");
  // When a state is already placed, the new one is dropped and the earlier one is answered.
  if (!app.manage<AiServiceState>(state)) return app.state<AiServiceState>();
  return state;
}

std::string provider_config_key(std::string_view active_model, std::string_view session_token,
                                std::string_view supabase_url, std::string_view supabase_anon_key,
                                const ByokChoice& byok) {
  // An unset flag and false give different keys, so going from one to the other rebuilds the
  // provider although both choose the backend.
  std::string_view enabled = !byok.enabled ? "" : (*byok.enabled ? "true" : "false");
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", active_model, session_token, supabase_url, supabase_anon_key, enabled,
                     byok.provider.value_or(""), byok.api_key.value_or(""), byok.model.value_or(""));
}

std::string_view default_model_for(std::string_view provider_id) {
  // An id outside the table still gets a model name here; refusing the id is left to build_byok.
  if (const auto* e = find_provider(provider_id)) return e->default_model;
  return "gemini-2.0-flash";
}

std::shared_ptr<AiProvider> make_byok_provider(std::string_view provider_id, std::string api_key, std::string model) {
  return build_byok(provider_id, std::move(api_key), std::move(model), AiEndpoints{}, NetworkTrust{});
}

std::shared_ptr<AiProvider> make_byok_provider(App& app, std::string_view provider_id, std::string api_key,
                                               std::string model) {
  return build_byok(provider_id, std::move(api_key), std::move(model), endpoints_of(app), network_trust(app));
}

Result<std::shared_ptr<AiProvider>> ensure_ai_provider(App& app, AiServiceState& state, std::string_view session_token,
                                                       std::string_view supabase_url,
                                                       std::string_view supabase_anon_key, const ByokChoice& byok) {
  // The model read and the session save come before the locks, so slow file or keyring work holds
  // up no other call. If either fails, the cached provider and its key stay as they were.
  std::string active_model = QARN_TRY(get_active_model(app));
  QARN_TRY_STATUS(save_backend_session(app, supabase_url, supabase_anon_key, session_token));
  std::string key = provider_config_key(active_model, session_token, supabase_url, supabase_anon_key, byok);

  // Held from the comparison to the return: two calls with the same new inputs build one provider,
  // and no other call can swap it before this one copies the handle.
  std::lock_guard cache(state.provider_cache_lock);
  if (key != state.config_key) {
    std::shared_ptr<AiProvider> fresh;
    // All three are needed for an own-key provider. With enabled true, provider "groq" and an
    // empty key, the backend client is built instead.
    if (byok.enabled.value_or(false) && present_non_empty(byok.provider) && present_non_empty(byok.api_key)) {
      std::string model = present_non_empty(byok.model) ? *byok.model : std::string(default_model_for(*byok.provider));
      fresh = make_byok_provider(app, *byok.provider, *byok.api_key, std::move(model));
    } else {
      fresh = make_backend_provider(app, active_model, session_token, supabase_url, supabase_anon_key);
    }
    {
      std::lock_guard lock(state.provider_lock);
      state.provider = std::move(fresh);
    }
    // Set after the swap, so a build that throws leaves the old key beside the old provider.
    state.config_key = std::move(key);
  }
  std::lock_guard lock(state.provider_lock);
  return state.provider;
}

}  // namespace qarn
