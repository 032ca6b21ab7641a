/*
 * Builds the JSON body of each AI action, posts it to the proxy and turns the outcome into reply
 * text or a failure to show. The four operations differ in their bodies and share
 * send_proxy_request, which adds the machine id and headers, checks the address, and sorts
 * transport, parse and status failures in that order. Secrets are cut from failure texts before
 * they are logged or returned. Separately, the session is saved and loaded across two places:
 * address and public key in the settings store, token in the credential store.
 */
#include "ai/supabase_proxy.hpp"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include <fmt/core.h>

#include "ai/errors.hpp"
#include "core/app.hpp"
#include "platform/credentials.hpp"
#include "store/machine_id.hpp"
#include "store/settings.hpp"
#include "store/settings_store.hpp"

namespace qarn {

namespace {

// One whole line per write, so lines of concurrent requests never mix.
void diagnostic_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

using TextFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A body of a styled action, its keys in the order the backend has always
// been sent them: the action, its texts, the model, the hazard context of an
// explanation, JSON mode, the style.
Json styled_body(std::string_view action, TextFields texts, std::string_view model_id,
                 const std::optional<std::string>* hazard_context, const std::optional<std::string>& tone,
                 const std::optional<std::string>& custom_prompt) {
  Json body = Json::object();
  body["action"] = std::string(action);
  // The views point into the caller's request, so each text is copied into the body here.
  for (const auto& [key, text] : texts) body[std::string(key)] = std::string(text);
  body["modelId"] = std::string(model_id);
  // A null pointer means the action has no such key at all; a pointer to an unset optional sends
  // the key with null.
  if (hazard_context) body["hazardContext"] = opt_text(*hazard_context);
  body["isJson"] = true;
  body["tone"] = opt_text(tone);
  body["customPrompt"] = opt_text(custom_prompt);
  return body;
}

// Trailing slashes are dropped because kProxyPath brings its own leading one: a base ending in
// "//" gives the same endpoint as a base ending in none.
std::string proxy_endpoint(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kProxyPath);
}

// The backend carries the session token and public key: plain http only to
// a backend on this machine.
HttpResult<void> check_backend_address(const std::string& endpoint) {
  auto origin = url_origin(endpoint);
  // Both refusals use the Builder kind, which send_proxy_request does not map to a fixed message,
  // so their text reaches the user.
  if (!origin) return http_fail(HttpError::Builder, "invalid url");
  if (origin->scheme == "https") return {};
  if (origin->scheme == "http" && is_loopback_host(origin->host)) return {};
  return http_fail(HttpError::Builder, "insecure backend address refused");
}

// nlohmann's messages quote what they last read, which may be reply text.
Result<Json> parse_reply(const std::string& body) {
  // Depth is checked on the raw text, before any Json value is built from it.
  if (!json_depth_within(body))
    return fail(kHttpDecodeError, fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    return fail(kHttpDecodeError, fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const Json::exception&) {
    return fail(kHttpDecodeError, "invalid JSON");
  }
}

}  // namespace

// The App is kept by reference and must outlive the client. A null http is replaced by a default
// client, made without the application's network trust, so http() can dereference the pointer
// unconditionally.
BackendProxyClient::BackendProxyClient(App& app, std::string base_url, std::string public_key,
                                       std::string session_token, std::string machine_id, std::string model_id,
                                       std::shared_ptr<HttpClient> http)
    : app_(app),
      base_url_(std::move(base_url)),
      public_key_(std::move(public_key)),
      session_token_(std::move(session_token)),
      machine_id_(std::move(machine_id)),
      model_id_(std::move(model_id)),
      http_(http ? std::move(http) : new_http_client()) {}

Result<std::string> BackendProxyClient::translate(const TranslateRequest& r) {
  return send_proxy_request(
      *this,
      styled_body(
          "translate",
          {{"text", r.text}, {"sourceLang", r.source_lang}, {"targetLang", r.target_lang}, {"userLang", r.user_lang}},
          model_id_, nullptr, r.tone, r.custom_prompt));
}

// The address of hazard_context is never null, so the key is sent even when there is no context.
// insight_lang travels as "userLang", as it does in suggest.
Result<std::string> BackendProxyClient::explain(const ExplainRequest& r) {
  return send_proxy_request(
      *this, styled_body("explain", {{"text", r.text}, {"targetLang", r.target_lang}, {"userLang", r.insight_lang}},
                         model_id_, &r.hazard_context, r.tone, r.custom_prompt));
}

Result<std::string> BackendProxyClient::suggest(const SuggestRequest& r) {
  return send_proxy_request(*this, styled_body("suggest",
                                               {{"text", r.text},
                                                {"targetText", r.target_text},
                                                {"targetLang", r.target_lang},
                                                {"userLang", r.insight_lang}},
                                               model_id_, nullptr, r.tone, r.custom_prompt));
}

// A look-up has no style: its body ends with JSON mode.
Result<std::string> BackendProxyClient::lookup(const LookupRequest& r) {
  Json body = Json::object();
  body["action"] = "lookup";
  body["text"] = r.word;
  body["context"] = r.context;
  body["targetLang"] = r.target_lang;
  body["userLang"] = r.user_lang;
  body["modelId"] = model_id_;
  body["isJson"] = true;
  return send_proxy_request(*this, std::move(body));
}

std::shared_ptr<BackendProxyClient> new_backend_proxy_client(App& app, std::string_view base_url,
                                                             std::string_view public_key,
                                                             std::string_view session_token,
                                                             std::string_view machine_id, std::string_view model_id) {
  return new_backend_proxy_client(app, base_url, public_key, session_token, machine_id, model_id,
                                  new_http_client(network_trust(app)));
}

std::shared_ptr<BackendProxyClient> new_backend_proxy_client(App& app, std::string_view base_url,
                                                             std::string_view public_key,
                                                             std::string_view session_token,
                                                             std::string_view machine_id, std::string_view model_id,
                                                             std::shared_ptr<HttpClient> http) {
  return std::make_shared<BackendProxyClient>(app, std::string(base_url), std::string(public_key),
                                              std::string(session_token), std::string(machine_id),
                                              std::string(model_id), std::move(http));
}

Result<std::string> send_proxy_request(const BackendProxyClient& client, Json body) {
  // Checked before any request is built. The placeholder provider from create_ai_service_state has
  // both values empty, so its calls end here. An empty session token is allowed.
  if (client.base_url().empty() || client.public_key().empty()) return fail(std::string(kProxyConfigMissing));
  // Set last, so it closes the ordered body; a "hardware_id" already in the body would be
  // overwritten.
  if (body.is_object()) body["hardware_id"] = client.machine_id();

  HttpRequest req;
  req.method = "POST";
  req.url = proxy_endpoint(client.base_url());
  req.headers.emplace_back("apikey", client.public_key());
  req.headers.emplace_back("Content-Type", "application/json");
  // An empty token and the exact text "guest" both mean no signed-in session: the request then
  // carries the public key alone, without an Authorization header.
  if (!client.session_token().empty() && client.session_token() != "guest") {
    req.headers.emplace_back("Authorization", "Bearer " + client.session_token());
  }
  req.body = to_json_text(body);

  // The backend may quote the token it refused: it never leaves the request.
  auto scrub = [&](std::string_view text) {
    return without_secrets(text, {client.session_token(), client.public_key()});
  };
  // The lambda catches the early return of the macro. A refused address thus becomes a failed send
  // and takes the same scrubbing, logging and sorting below as a network failure.
  auto sent = [&]() -> HttpResult<HttpResponse> {
    QARN_TRY_STATUS(check_backend_address(req.url));
    return http_send(client.http(), req);
  }();
  if (!sent) {
    const HttpError& e = sent.error();
    diagnostic_line("ai-proxy send failed: ", redact_for_log(scrub(e.text)));
    // These three kinds answer fixed messages, so the transport's own wording goes to the log line
    // alone.
    if (e.kind == HttpError::TimedOut) return fail(FailureKind::NoAnswer, std::string(kNoAnswerMessage));
    if (e.kind == HttpError::Send) return fail(FailureKind::NetworkDown, std::string(kNetworkMessage));
    if (e.kind == HttpError::Tls) return fail(FailureKind::Tls, std::string(kTlsMessage));
    // The client's own refusals (a request it would not build, a redirect
    // it would not follow) name no cause of the service's to sort by.
    return fail(shown_as_is(scrub(e.text)));
  }
  const HttpResponse& res = *sent;

  // The body is read and parsed before the status is looked at.
  auto reply = res.body_error ? Result<Json>(fail(res.body_error->text)) : parse_reply(res.body);
  // A body that was not read in full or is not JSON ends here whatever the status. A 502 with an
  // HTML page, for example, is reported as a JSON error, with 502 still passed on to
  // friendly_failure.
  if (!reply) {
    std::string text = scrub(fmt::format("Proxy JSON Error ({}): {}", http_status_text(res.status), reply.error().text));
    diagnostic_line("ai-proxy json parse failed: ", redact_for_log(text));
    return fail(friendly_failure(text, res.status));
  }
  if (res.status < 200 || res.status > 299) {
    // Stays empty unless the reply is an object with a string "error"; friendly_failure then has
    // just the status to go by.
    std::string error;
    if (reply->is_object()) {
      auto it = reply->find("error");
      if (it != reply->end() && it->is_string()) error = scrub(it->get_ref<const std::string&>());
    }
    diagnostic_line(fmt::format("ai-proxy non-success ({}): ", res.status), redact_for_log(error));
    return fail(friendly_failure(error, res.status));
  }
  if (reply->is_object()) {
    auto it = reply->find("result");
    // A string result is handed back without its JSON quotes; any other value is serialised, so
    // {"result":{"a":1}} answers {"a":1}.
    if (it != reply->end()) return it->is_string() ? it->get<std::string>() : to_json_text(*it);
  }
  // A successful reply that is not an object, or has no "result", gives the same text as an
  // explicit null result.
  return std::string("null");
}

AiProviderHandle make_backend_provider(App& app, std::string_view model_id, std::string_view session_token,
                                       std::string_view base_url, std::string_view public_key) {
  return new_backend_proxy_client(app, base_url, public_key, session_token, device_id(), model_id);
}

Status save_backend_session(App& app, std::string_view base_url, std::string_view public_key,
                            std::string_view session_token) {
  // All three bounds are checked before the first write, so an oversized token also keeps the new
  // address and key from being stored.
  QARN_TRY_STATUS(check_text_bounds({{"The backend address", base_url, kBackendUrlMaxBytes},
                                     {"The backend key", public_key, kBackendKeyMaxBytes},
                                     {"The session token", session_token, kSessionTokenMaxBytes}}));
  auto store = open_settings_store(app);
  // Still a success, so the command goes on; the credential store is not reached on this path.
  if (!store) return {};
  // A missing or non-string value counts as not held, which makes the save below happen.
  auto holds = [&](const char* key, std::string_view want) {
    auto v = store_get(*store, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  // Every command sends the same values again: the file is written at once
  // only when they change, the sets still tell the pages (and arm the
  // debounced save for anything else pending).
  bool changed = !holds("supabase_url", base_url) || !holds("supabase_anon_key", public_key);
  // These sets must follow the comparison above: once they have run, holds would find the new
  // values and a change would go unnoticed.
  store_set(*store, "supabase_url", Json(std::string(base_url)));
  store_set(*store, "supabase_anon_key", Json(std::string(public_key)));
  // A token an older build left in the settings file is wiped there.
  auto old = store_get(*store, "supabase_session_token");
  // A missing entry is left missing and an already empty one is not written again, so the wipe
  // forces a save once rather than on every command.
  if (old && !(old->is_string() && old->get_ref<const std::string&>().empty())) {
    store_set(*store, "supabase_session_token", Json(""));
    changed = true;
  }
  if (changed) (void)store_save(*store);
  // No credential store means the token is not kept: never a plaintext fallback.
  // A write costs the keyring a disk write; a read that finds the same token is far cheaper.
  if (auto* creds = app.platform().credentials) {
    auto kept = creds->credential_get(kSessionCredentialService, kSessionCredentialAccount);
    // Written when the read failed, when there is no entry, or when the token differs. An empty
    // session_token is compared like any other, so it replaces a token kept earlier.
    if (!kept || !*kept || **kept != session_token)
      (void)creds->credential_set(kSessionCredentialService, kSessionCredentialAccount, session_token);
  }
  return {};
}

// Reads back what save_backend_session stored. The address and key are required; the token comes
// from the credential store, else from the settings entry, else it is empty.
std::optional<BackendSession> load_backend_session(App& app) {
  auto store = open_settings_store(app);
  if (!store) return std::nullopt;
  auto url = store_get(*store, "supabase_url");
  auto key = store_get(*store, "supabase_anon_key");
  if (!url || !url->is_string() || !key || !key->is_string()) return std::nullopt;
  BackendSession s{url->get<std::string>(), key->get<std::string>(), {}};
  std::optional<std::string> token;
  if (auto* creds = app.platform().credentials) {
    // Two checks: the read succeeded, and an entry exists. An entry holding an empty token counts
    // as found, so the settings file is not consulted after it.
    if (auto got = creds->credential_get(kSessionCredentialService, kSessionCredentialAccount); got && *got) {
      token = std::move(**got);
    }
  }
  if (!token) {
    // Reached when the credential store is absent, fails or has no entry; it finds a token an
    // older build wrote, as long as no save has wiped it.
    if (auto legacy = store_get(*store, "supabase_session_token"); legacy && legacy->is_string()) {
      token = legacy->get<std::string>();
    }
  }
  s.session_token = token.value_or("");
  // An empty token does not matter here: the session is returned and requests go out without an
  // Authorization header.
  if (s.base_url.empty() || s.public_key.empty()) return std::nullopt;
  return s;
}

}  // namespace qarn
