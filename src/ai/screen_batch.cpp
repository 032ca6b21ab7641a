/*
 * Turns one batch of segments into a JSON request and posts it with a client made for that one
 * call. The body builder does no I/O; the sender picks the model, stores the session and hands the
 * body to send_proxy_request, whose result or failure it returns unchanged.
 */
#include "ai/screen_batch.hpp"

#include "ai/service_state.hpp"
#include "ai/supabase_proxy.hpp"
#include "store/machine_id.hpp"

namespace qarn {

namespace {

Json opt_json(std::optional<std::string_view> v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json screen_batch_body(const ScreenSegments& segments, std::string_view source_lang, std::string_view target_lang,
                       std::optional<std::string_view> tone, std::optional<std::string_view> custom_prompt) {
  Json list = Json::array();
  // An array of objects, not one object keyed by id, so the order of the segments and any repeated
  // ids survive.
  for (const auto& [id, text] : segments) {
    Json seg = Json::object();
    seg["id"] = id;
    seg["text"] = text;
    list.push_back(std::move(seg));
  }
  Json body = Json::object();
  body["action"] = "translate-screen";
  body["text"] = "";
  body["segments"] = std::move(list);
  body["sourceLang"] = source_lang;
  body["targetLang"] = target_lang;
  body["modelId"] = kScreenBatchModel;
  body["isJson"] = true;
  body["tone"] = opt_json(tone);
  body["customPrompt"] = opt_json(custom_prompt);
  return body;
}

Result<std::string> translate_screen_batch(App& app, const ScreenSegments& segments, std::string_view target_lang,
                                           std::string_view source_lang, std::optional<std::string_view> tone,
                                           std::optional<std::string_view> custom_prompt,
                                           std::string_view session_token, std::string_view supabase_url,
                                           std::string_view supabase_anon_key) {
  auto client = new_backend_proxy_client(app, supabase_url, supabase_anon_key, session_token, device_id(),
                                         kScreenBatchModel, new_ai_http_client(app));
  // A value over its byte bound ends the call here, before anything is sent; a settings or
  // credential store that fails does not.
  QARN_TRY_STATUS(save_backend_session(app, supabase_url, supabase_anon_key, session_token));
  return send_proxy_request(*client, screen_batch_body(segments, source_lang, target_lang, tone, custom_prompt));
}

}  // namespace qarn
