#pragma once
// The wire formats of the seven model providers on top of the loopback
// server: chat-completions and generateContent replies, the providers'
// error bodies, and an HTTPS fake with a throwaway CA that the AI clients
// trust through the test-only endpoint setting.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/service_state.hpp"
#include "fakes/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "util/ordered_json.hpp"

namespace qarn::testing {

enum class Wire { chat_completions, generate_content };

inline Wire wire_of(std::string_view provider_id) {
  return provider_id == "gemini" ? Wire::generate_content : Wire::chat_completions;
}

// A success reply whose text member holds `content` (any JSON value).
inline fakes::ScriptedReply model_reply(Wire wire, const Json& content) {
  Json body;
  if (wire == Wire::chat_completions) {
    body = Json::parse(R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m",
      "choices":[{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
    body["choices"][0]["message"]["content"] = content;
  } else {
    body = Json::parse(R"({"candidates":[{"content":{"parts":[{"text":null}],"role":"model"},
      "finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":1,"totalTokenCount":2}})");
    body["candidates"][0]["content"]["parts"][0]["text"] = content;
  }
  return fakes::ScriptedReply::json(200, to_json_text(body));
}

// A success reply without any candidate text.
inline fakes::ScriptedReply empty_reply(Wire wire) {
  return fakes::ScriptedReply::json(
      200, wire == Wire::chat_completions ? R"({"id":"x","choices":[]})" : R"({"candidates":[]})");
}

// The providers' usual error body: {"error": {"message": ..., ...}}.
inline fakes::ScriptedReply error_reply(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = Json{{"message", message}, {"type", "invalid_request_error"}, {"code", status}};
  return fakes::ScriptedReply::json(status, to_json_text(body));
}

// An HTTPS loopback server with its own CA, and the setting that points the
// AI clients at it.
class ProviderFake {
 public:
  ProviderFake() : pki_(fakes::TestPki::create(dir_.path())) {
    if (pki_) server_ = std::make_unique<fakes::LoopbackServer>(pki_->server);
  }
  bool ok() const { return server_ && server_->port() != 0; }
  fakes::LoopbackServer& server() { return *server_; }
  AiEndpoints endpoints() const { return {server_->base_url()}; }
  NetworkTrust trust() const { return {pki_->ca_cert}; }
  // The application's AI state pointed at this server, its trust in the CA.
  void serve(App& app) const {
    app.manage(std::make_shared<NetworkTrust>(trust()));
    create_ai_service_state(app, endpoints());
  }

 private:
  testing::ScratchDir dir_;
  std::optional<fakes::TestPki> pki_;
  std::unique_ptr<fakes::LoopbackServer> server_;
};

}  // namespace qarn::testing
