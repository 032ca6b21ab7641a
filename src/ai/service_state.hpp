#pragma once
// The one current provider of the AI text commands, and how it is chosen:
// rebuilt only when the inputs that decide it change.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "core/app.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace qarn {

// Where the own-key providers' requests go. The program builds its AI state
// without one: the providers' own hosts. A test builds it with a loopback
// origin ("https://127.0.0.1:PORT") and places the application's
// NetworkTrust for its CA (the backend address already comes with each
// command); an origin that is not loopback is ignored, so the production
// hosts cannot be changed by it.
struct AiEndpoints {
  std::string origin;
};

struct AiServiceState {
  // Set when the state is created, never changed.
  AiEndpoints endpoints;
  // Lock order: provider_cache_lock first, provider_lock inside it.
  std::mutex provider_cache_lock;
  // The provider_config_key the current provider was built from; memory
  // only (it holds the session token and the own key).
  std::string config_key;
  std::mutex provider_lock;
  std::shared_ptr<AiProvider> provider;
};

// The own-key choice that comes with each AI text command.
struct ByokChoice {
  std::optional<bool> enabled;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
};

// The HTTP client of an AI provider object (45 s per request), with the
// application's network trust.
std::shared_ptr<HttpClient> new_ai_http_client(App& app);

// The setup step's state: empty config_key and a backend provider for the
// model "default" without address, key or session. Placed under the app's
// management; a second call answers the state already placed, endpoints
// and all.
std::shared_ptr<AiServiceState> create_ai_service_state(App& app, AiEndpoints endpoints = {});

// The eight inputs joined by "|".
std::string provider_config_key(std::string_view active_model, std::string_view session_token,
                                std::string_view supabase_url, std::string_view supabase_anon_key,
                                const ByokChoice& byok);

std::string_view default_model_for(std::string_view provider_id);

// The own-key provider of the id, built from copies of key and model. An id
// that is not one of the seven gives a provider that sends nothing and
// answers "Unsupported provider: {id}", so a key never goes to another
// provider's host.
std::shared_ptr<AiProvider> make_byok_provider(std::string_view provider_id, std::string api_key, std::string model);
// The same, honouring the endpoints the app's AI state was created with.
std::shared_ptr<AiProvider> make_byok_provider(App& app, std::string_view provider_id, std::string api_key,
                                               std::string model);

// Makes the cached provider match the active model and the call's inputs,
// saves the backend session, and hands back the provider it ensured (so a
// call stays on its own provider when another call rebuilds the cache
// meanwhile). Fails only when the active model cannot be read.
Result<std::shared_ptr<AiProvider>> ensure_ai_provider(App& app, AiServiceState& state, std::string_view session_token,
                                                       std::string_view supabase_url,
                                                       std::string_view supabase_anon_key, const ByokChoice& byok);

}  // namespace qarn
