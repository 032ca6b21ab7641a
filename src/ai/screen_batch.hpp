#pragma once
// One batch of recognised screen segments, translated in a single request
// to the hosted backend's AI proxy with its own client (model "PRO"); the
// cached provider is neither read nor changed.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

using ScreenSegments = std::vector<std::pair<std::string, std::string>>;  // [id, text]

inline constexpr std::string_view kScreenBatchModel = "PRO";

// The proxy request body, keys in order; "hardware_id" is added on sending.
Json screen_batch_body(const ScreenSegments& segments, std::string_view source_lang, std::string_view target_lang,
                       std::optional<std::string_view> tone, std::optional<std::string_view> custom_prompt);

// Saves the backend session, then sends the batch; the proxy's result text
// unchanged, or its user-facing error text.
Result<std::string> translate_screen_batch(App& app, const ScreenSegments& segments, std::string_view target_lang,
                                           std::string_view source_lang, std::optional<std::string_view> tone,
                                           std::optional<std::string_view> custom_prompt,
                                           std::string_view session_token, std::string_view supabase_url,
                                           std::string_view supabase_anon_key);

}  // namespace qarn
