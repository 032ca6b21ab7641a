#pragma once
// The client of the hosted backend's AI proxy (`/functions/v1/ai-proxy`),
// one kind of AiProvider, and the backend session kept between commands.
//
// Requests block until the reply is read (45 s at most): call them from a
// command task or the blocking pool, never from the event-loop thread.
// Failures are already user-facing texts (friendly_error_text); the only
// diagnostics are single redacted lines on standard error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "net/http_client.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

inline constexpr std::string_view kProxyConfigMissing = "Supabase configuration missing in provider.";
inline constexpr std::string_view kProxyPath = "/functions/v1/ai-proxy";
// The credential-store entry of the backend session token.
inline constexpr std::string_view kSessionCredentialService = "qarn-desktop";
inline constexpr std::string_view kSessionCredentialAccount = "supabase_session_token";

// Fixed at construction; a new token, address or model means a new client.
class BackendProxyClient final : public AiProvider {
 public:
  BackendProxyClient(App& app, std::string base_url, std::string public_key, std::string session_token,
                     std::string machine_id, std::string model_id, std::shared_ptr<HttpClient> http);

  Result<std::string> translate(const TranslateRequest& request) override;
  Result<std::string> explain(const ExplainRequest& request) override;
  Result<std::string> suggest(const SuggestRequest& request) override;
  Result<std::string> lookup(const LookupRequest& request) override;

  App& app() const { return app_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& public_key() const { return public_key_; }
  const std::string& session_token() const { return session_token_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::string& model_id() const { return model_id_; }
  const HttpClient& http() const { return *http_; }

 private:
  App& app_;
  const std::string base_url_;
  const std::string public_key_;
  const std::string session_token_;
  const std::string machine_id_;
  const std::string model_id_;
  const std::shared_ptr<HttpClient> http_;
};

// A client with a fresh HTTP client with the application's network trust;
// cannot fail.
std::shared_ptr<BackendProxyClient> new_backend_proxy_client(App& app, std::string_view base_url,
                                                             std::string_view public_key,
                                                             std::string_view session_token,
                                                             std::string_view machine_id, std::string_view model_id);
// The same over a given HTTP client.
std::shared_ptr<BackendProxyClient> new_backend_proxy_client(App& app, std::string_view base_url,
                                                             std::string_view public_key,
                                                             std::string_view session_token,
                                                             std::string_view machine_id, std::string_view model_id,
                                                             std::shared_ptr<HttpClient> http);

// One POST of body (with "hardware_id" set when it is an object) to the
// proxy; the reply's "result" as text, or a user-facing failure text.
Result<std::string> send_proxy_request(const BackendProxyClient& client, Json body);

// The provider of the hosted backend for the current settings, with this
// machine's identity.
AiProviderHandle make_backend_provider(App& app, std::string_view model_id, std::string_view session_token,
                                       std::string_view base_url, std::string_view public_key);

// The bounds of what the page hands in for the backend, in bytes: far
// above any real address, key or token.
inline constexpr std::size_t kBackendUrlMaxBytes = 2048;
inline constexpr std::size_t kBackendKeyMaxBytes = 8192;
inline constexpr std::size_t kSessionTokenMaxBytes = 16384;

// Base URL and public key into the settings file, the token into the
// credential store only. A value over its bound is refused and nothing is
// kept; every other failure is ignored.
Status save_backend_session(App& app, std::string_view base_url, std::string_view public_key,
                            std::string_view session_token);

struct BackendSession {
  std::string base_url;
  std::string public_key;
  std::string session_token;
};
// Nothing when the store cannot be opened or the address or key is missing
// or empty.
std::optional<BackendSession> load_backend_session(App& app);

}  // namespace qarn
