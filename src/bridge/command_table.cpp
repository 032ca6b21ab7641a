// The table of every command of the interface: its name, whether it runs
// inside the call, and the adapter that reads its arguments in order and
// calls its body. Generated once by hand from the list of command
// operations; keep one entry per command.
#include "bridge/command_table.hpp"

#include "ai/ai_commands.hpp"
#include "ocr/capture_commands.hpp"
#include "store/data_commands.hpp"
#include "windows/window_commands.hpp"

#include <cstring>

#include <fmt/format.h>

#include "app/logging.hpp"

namespace qarn {

using namespace commands;

namespace {

Reply cmd_save_hardware_acceleration(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_bool(c, "enabled"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_hardware_acceleration(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_keep_open(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_bool(c, "enabled"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_keep_open(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_ocr_high_precision(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_bool(c, "enabled"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_ocr_high_precision(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_screen_capture_mode(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "mode"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_screen_capture_mode(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_translate_screen_shortcut(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "shortcut"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_translate_screen_shortcut(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_snipe_shortcut(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "shortcut"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_snipe_shortcut(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_summon_shortcut(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "shortcut"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_summon_shortcut(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_active_model(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "model"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_active_model(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_insight_lang(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "lang"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_insight_lang(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_target_lang(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "lang"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_target_lang(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_ocr_source_lang(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "lang"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_ocr_source_lang(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_source_lang(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "lang"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_source_lang(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_byok_for_insights(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_bool(c, "enabled"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_byok_for_insights(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_byok_key_validated(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "validated"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_byok_key_validated(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_byok_features(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "features"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_byok_features(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_byok_models(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "models"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_byok_models(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_byok_provider(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "provider"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_byok_provider(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_byok_enabled(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_bool(c, "enabled"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_byok_enabled(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_custom_prompt(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "prompt"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_custom_prompt(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_translation_tone(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "tone"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_translation_tone(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_last_source_lang(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_string(c, "lang"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_last_source_lang(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_save_ghost_always_on_top(const CommandCall& c) {
  auto v = QARN_TRY(command_arg_bool(c, "enabled"));
  return save_setting(c.app, c.command, Json(std::move(v)));
}

Reply cmd_get_ghost_always_on_top(const CommandCall& c) {
  return get_setting(c.app, c.command);
}

Reply cmd_clear_cached_user(const CommandCall& c) {
  return clear_cached_user(c.app);
}

Reply cmd_save_cached_user(const CommandCall& c) {
  auto name = QARN_TRY(command_arg_string(c, "name"));
  auto avatar = QARN_TRY(command_arg_string(c, "avatar"));
  auto email = QARN_TRY(command_arg_string(c, "email"));
  return save_cached_user(c.app, std::move(name), std::move(avatar), std::move(email));
}

Reply cmd_get_cached_user(const CommandCall& c) {
  return get_cached_user(c.app);
}

Reply cmd_add_to_local_history(const CommandCall& c) {
  auto entry = QARN_TRY(command_arg_json(c, "entry"));
  return add_to_local_history(c.app, std::move(entry));
}

Reply cmd_get_local_history(const CommandCall& c) {
  return get_local_history(c.app);
}

Reply cmd_clear_local_history(const CommandCall& c) {
  return clear_local_history(c.app);
}

Reply cmd_update_local_history_entry(const CommandCall& c) {
  auto id = QARN_TRY(command_arg_string(c, "entryId"));
  auto patch = QARN_TRY(command_arg_json(c, "patch"));
  return update_local_history_entry(c.app, std::move(id), std::move(patch));
}

Reply cmd_remove_from_local_history(const CommandCall& c) {
  auto id = QARN_TRY(command_arg_string(c, "entryId"));
  return remove_from_local_history(c.app, std::move(id));
}

Reply cmd_add_ticket_history_entry(const CommandCall& c) {
  auto entry = QARN_TRY(command_arg_json(c, "entry"));
  return add_ticket_history_entry(c.app, std::move(entry));
}

Reply cmd_get_ticket_history(const CommandCall& c) {
  return get_ticket_history(c.app);
}

Reply cmd_get_hardware_id(const CommandCall& c) {
  return get_hardware_id(c.app);
}

Reply cmd_get_secure_token(const CommandCall& c) {
  auto key = QARN_TRY(command_arg_string(c, "key"));
  return get_secure_token(c.app, std::move(key));
}

Reply cmd_save_secure_token(const CommandCall& c) {
  auto key = QARN_TRY(command_arg_string(c, "key"));
  auto value = QARN_TRY(command_arg_string(c, "value"));
  return save_secure_token(c.app, std::move(key), std::move(value));
}

Reply cmd_delete_secure_token(const CommandCall& c) {
  auto key = QARN_TRY(command_arg_string(c, "key"));
  return delete_secure_token(c.app, std::move(key));
}

Reply cmd_grab_selection(const CommandCall& c) {
  return grab_selection(c.app);
}

Reply cmd_read_recent_logs(const CommandCall& c) {
  return read_recent_logs(c.app);
}

Reply cmd_translate_text(const CommandCall& c) {
  TranslateTextArgs a;
  a.text = QARN_TRY(command_arg_string(c, "text"));
  a.source_lang = QARN_TRY(command_arg_string(c, "sourceLang"));
  a.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  a.user_lang = QARN_TRY(command_arg_string(c, "userLang"));
  a.backend.session_token = QARN_TRY(command_arg_string(c, "sessionToken"));
  a.backend.supabase_url = QARN_TRY(command_arg_string(c, "supabaseUrl"));
  a.backend.supabase_anon_key = QARN_TRY(command_arg_string(c, "supabaseAnonKey"));
  a.character_limit = QARN_TRY(command_arg_u64(c, "characterLimit"));
  a.tone = QARN_TRY(command_arg_opt_string(c, "tone"));
  a.custom_prompt = QARN_TRY(command_arg_opt_string(c, "customPrompt"));
  a.byok.enabled = QARN_TRY(command_arg_opt_bool(c, "byokEnabled"));
  a.byok.provider = QARN_TRY(command_arg_opt_string(c, "byokProvider"));
  a.byok.api_key = QARN_TRY(command_arg_opt_string(c, "byokApiKey"));
  a.byok.model = QARN_TRY(command_arg_opt_string(c, "byokModel"));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return translate_text(c.app, std::move(state), std::move(a));
}

Reply cmd_explain_text(const CommandCall& c) {
  ExplainTextArgs a;
  a.text = QARN_TRY(command_arg_string(c, "text"));
  a.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  a.insight_lang = QARN_TRY(command_arg_string(c, "insightLang"));
  a.backend.session_token = QARN_TRY(command_arg_string(c, "sessionToken"));
  a.backend.supabase_url = QARN_TRY(command_arg_string(c, "supabaseUrl"));
  a.backend.supabase_anon_key = QARN_TRY(command_arg_string(c, "supabaseAnonKey"));
  a.character_limit = QARN_TRY(command_arg_u64(c, "characterLimit"));
  a.hazard_context = QARN_TRY(command_arg_opt_string(c, "hazardContext"));
  a.tone = QARN_TRY(command_arg_opt_string(c, "tone"));
  a.custom_prompt = QARN_TRY(command_arg_opt_string(c, "customPrompt"));
  a.byok.enabled = QARN_TRY(command_arg_opt_bool(c, "byokEnabled"));
  a.byok.provider = QARN_TRY(command_arg_opt_string(c, "byokProvider"));
  a.byok.api_key = QARN_TRY(command_arg_opt_string(c, "byokApiKey"));
  a.byok.model = QARN_TRY(command_arg_opt_string(c, "byokModel"));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return explain_text(c.app, std::move(state), std::move(a));
}

Reply cmd_generate_suggestions(const CommandCall& c) {
  GenerateSuggestionsArgs a;
  a.text = QARN_TRY(command_arg_string(c, "text"));
  a.target_text = QARN_TRY(command_arg_string(c, "targetText"));
  a.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  a.insight_lang = QARN_TRY(command_arg_string(c, "insightLang"));
  a.backend.session_token = QARN_TRY(command_arg_string(c, "sessionToken"));
  a.backend.supabase_url = QARN_TRY(command_arg_string(c, "supabaseUrl"));
  a.backend.supabase_anon_key = QARN_TRY(command_arg_string(c, "supabaseAnonKey"));
  a.character_limit = QARN_TRY(command_arg_u64(c, "characterLimit"));
  a.tone = QARN_TRY(command_arg_opt_string(c, "tone"));
  a.custom_prompt = QARN_TRY(command_arg_opt_string(c, "customPrompt"));
  a.byok.enabled = QARN_TRY(command_arg_opt_bool(c, "byokEnabled"));
  a.byok.provider = QARN_TRY(command_arg_opt_string(c, "byokProvider"));
  a.byok.api_key = QARN_TRY(command_arg_opt_string(c, "byokApiKey"));
  a.byok.model = QARN_TRY(command_arg_opt_string(c, "byokModel"));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return generate_suggestions(c.app, std::move(state), std::move(a));
}

Reply cmd_lookup_word(const CommandCall& c) {
  LookupWordArgs a;
  a.word = QARN_TRY(command_arg_string(c, "word"));
  a.context = QARN_TRY(command_arg_string(c, "context"));
  a.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  a.user_lang = QARN_TRY(command_arg_string(c, "userLang"));
  a.backend.session_token = QARN_TRY(command_arg_string(c, "sessionToken"));
  a.backend.supabase_url = QARN_TRY(command_arg_string(c, "supabaseUrl"));
  a.backend.supabase_anon_key = QARN_TRY(command_arg_string(c, "supabaseAnonKey"));
  a.byok.enabled = QARN_TRY(command_arg_opt_bool(c, "byokEnabled"));
  a.byok.provider = QARN_TRY(command_arg_opt_string(c, "byokProvider"));
  a.byok.api_key = QARN_TRY(command_arg_opt_string(c, "byokApiKey"));
  a.byok.model = QARN_TRY(command_arg_opt_string(c, "byokModel"));
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return lookup_word(c.app, std::move(state), std::move(a));
}

Reply cmd_translate_screen_batch(const CommandCall& c) {
  TranslateScreenBatchArgs a;
  a.segments = QARN_TRY(command_arg_string_pairs(c, "segments"));
  a.target_lang = QARN_TRY(command_arg_string(c, "targetLang"));
  a.source_lang = QARN_TRY(command_arg_string(c, "sourceLang"));
  a.tone = QARN_TRY(command_arg_opt_string(c, "tone"));
  a.custom_prompt = QARN_TRY(command_arg_opt_string(c, "customPrompt"));
  a.backend.session_token = QARN_TRY(command_arg_string(c, "sessionToken"));
  a.backend.supabase_url = QARN_TRY(command_arg_string(c, "supabaseUrl"));
  a.backend.supabase_anon_key = QARN_TRY(command_arg_string(c, "supabaseAnonKey"));
  return translate_screen_batch(c.app, std::move(a));
}

Reply cmd_test_byok_key(const CommandCall& c) {
  auto provider = QARN_TRY(command_arg_string(c, "provider"));
  auto api_key = QARN_TRY(command_arg_string(c, "apiKey"));
  auto model = QARN_TRY(command_arg_opt_string(c, "model"));
  return test_byok_key(c.app, std::move(provider), std::move(api_key), std::move(model));
}

Reply cmd_refresh_ai_service(const CommandCall& c) {
  auto state = QARN_TRY(command_arg_state<AiServiceState>(c, "AiServiceState"));
  return refresh_ai_service(c.app, std::move(state));
}

Reply cmd_get_available_models(const CommandCall& c) {
  return get_available_models(c.app);
}

Reply cmd_start_drag(const CommandCall& c) {
  return start_drag(c);
}

Reply cmd_get_sticky_state(const CommandCall& c) {
  return get_sticky_state(c.app);
}

Reply cmd_toggle_sticky(const CommandCall& c) {
  return toggle_sticky(c.app);
}

Reply cmd_clear_shortcuts(const CommandCall& c) {
  return clear_shortcuts(c.app);
}

Reply cmd_enable_shortcuts(const CommandCall& c) {
  return enable_shortcuts(c.app);
}

Reply cmd_update_shortcuts(const CommandCall& c) {
  auto summon = QARN_TRY(command_arg_string(c, "summon"));
  auto snipe = QARN_TRY(command_arg_string(c, "snipe"));
  auto screen = QARN_TRY(command_arg_string(c, "translateScreen"));
  return update_shortcuts(c.app, std::move(summon), std::move(snipe), std::move(screen));
}

Reply cmd_show_main_window(const CommandCall& c) {
  return show_main_window(c.app);
}

Reply cmd_restart_app(const CommandCall& c) {
  return restart_app(c.app);
}

Reply cmd_close_window(const CommandCall& c) {
  return close_window(c);
}

Reply cmd_minimize_window(const CommandCall& c) {
  return minimize_window(c);
}

Reply cmd_hide_window(const CommandCall& c) {
  return hide_window(c);
}

Reply cmd_choose_snipe_capture(const CommandCall& c) {
  return choose_snipe_capture(c);
}

Reply cmd_start_screen_capture_choice(const CommandCall& c) {
  return start_screen_capture_choice(c.app);
}

Reply cmd_start_snipe(const CommandCall& c) {
  return start_snipe(c.app);
}

Reply cmd_open_updater(const CommandCall& c) {
  return open_updater(c.app);
}

Reply cmd_open_history(const CommandCall& c) {
  return open_history(c.app);
}

Reply cmd_open_settings(const CommandCall& c) {
  return open_settings(c.app);
}

Reply cmd_get_flyout_content(const CommandCall& c) {
  return get_flyout_content(c.app);
}

Reply cmd_hide_flyout(const CommandCall& c) {
  return hide_flyout(c.app);
}

Reply cmd_show_flyout(const CommandCall& c) {
  auto x = QARN_TRY(command_arg_i32(c, "x"));
  auto y = QARN_TRY(command_arg_i32(c, "y"));
  auto width = QARN_TRY(command_arg_u32(c, "width"));
  auto height = QARN_TRY(command_arg_u32(c, "height"));
  auto payload = QARN_TRY(command_arg_json(c, "payload"));
  return show_flyout(c.app, x, y, width, height, std::move(payload));
}

Reply cmd_process_screen_translate_zone(const CommandCall& c) {
  auto x = QARN_TRY(command_arg_i32(c, "x"));
  auto y = QARN_TRY(command_arg_i32(c, "y"));
  auto width = QARN_TRY(command_arg_u32(c, "width"));
  auto height = QARN_TRY(command_arg_u32(c, "height"));
  return process_screen_translate_zone(c.app, x, y, width, height);
}

Reply cmd_process_screen_translate(const CommandCall& c) {
  return process_screen_translate(c.app);
}

Reply cmd_process_snipe(const CommandCall& c) {
  auto x = QARN_TRY(command_arg_i32(c, "x"));
  auto y = QARN_TRY(command_arg_i32(c, "y"));
  auto width = QARN_TRY(command_arg_u32(c, "width"));
  auto height = QARN_TRY(command_arg_u32(c, "height"));
  return process_snipe(c.app, x, y, width, height);
}

}  // namespace

const std::array<CommandSpec, kCommandCount> kCommandTable = {{
    {"save_hardware_acceleration", RunOn::Worker, &cmd_save_hardware_acceleration},
    {"get_hardware_acceleration", RunOn::Worker, &cmd_get_hardware_acceleration},
    {"save_keep_open", RunOn::Worker, &cmd_save_keep_open},
    {"get_keep_open", RunOn::Worker, &cmd_get_keep_open},
    {"save_ocr_high_precision", RunOn::Worker, &cmd_save_ocr_high_precision},
    {"get_ocr_high_precision", RunOn::Worker, &cmd_get_ocr_high_precision},
    {"save_screen_capture_mode", RunOn::Worker, &cmd_save_screen_capture_mode},
    {"get_screen_capture_mode", RunOn::Worker, &cmd_get_screen_capture_mode},
    {"save_translate_screen_shortcut", RunOn::Worker, &cmd_save_translate_screen_shortcut},
    {"get_translate_screen_shortcut", RunOn::Worker, &cmd_get_translate_screen_shortcut},
    {"save_snipe_shortcut", RunOn::Worker, &cmd_save_snipe_shortcut},
    {"get_snipe_shortcut", RunOn::Worker, &cmd_get_snipe_shortcut},
    {"save_summon_shortcut", RunOn::Worker, &cmd_save_summon_shortcut},
    {"get_summon_shortcut", RunOn::Worker, &cmd_get_summon_shortcut},
    {"save_active_model", RunOn::Worker, &cmd_save_active_model},
    {"get_active_model", RunOn::Worker, &cmd_get_active_model},
    {"save_insight_lang", RunOn::Worker, &cmd_save_insight_lang},
    {"get_insight_lang", RunOn::Worker, &cmd_get_insight_lang},
    {"save_target_lang", RunOn::Worker, &cmd_save_target_lang},
    {"get_target_lang", RunOn::Worker, &cmd_get_target_lang},
    {"save_ocr_source_lang", RunOn::Worker, &cmd_save_ocr_source_lang},
    {"get_ocr_source_lang", RunOn::Worker, &cmd_get_ocr_source_lang},
    {"save_source_lang", RunOn::Worker, &cmd_save_source_lang},
    {"get_source_lang", RunOn::Worker, &cmd_get_source_lang},
    {"save_byok_for_insights", RunOn::Worker, &cmd_save_byok_for_insights},
    {"get_byok_for_insights", RunOn::Worker, &cmd_get_byok_for_insights},
    {"save_byok_key_validated", RunOn::Worker, &cmd_save_byok_key_validated},
    {"get_byok_key_validated", RunOn::Worker, &cmd_get_byok_key_validated},
    {"save_byok_features", RunOn::Worker, &cmd_save_byok_features},
    {"get_byok_features", RunOn::Worker, &cmd_get_byok_features},
    {"save_byok_models", RunOn::Worker, &cmd_save_byok_models},
    {"get_byok_models", RunOn::Worker, &cmd_get_byok_models},
    {"save_byok_provider", RunOn::Worker, &cmd_save_byok_provider},
    {"get_byok_provider", RunOn::Worker, &cmd_get_byok_provider},
    {"save_byok_enabled", RunOn::Worker, &cmd_save_byok_enabled},
    {"get_byok_enabled", RunOn::Worker, &cmd_get_byok_enabled},
    {"save_custom_prompt", RunOn::Worker, &cmd_save_custom_prompt},
    {"get_custom_prompt", RunOn::Worker, &cmd_get_custom_prompt},
    {"save_translation_tone", RunOn::Worker, &cmd_save_translation_tone},
    {"get_translation_tone", RunOn::Worker, &cmd_get_translation_tone},
    {"save_last_source_lang", RunOn::Worker, &cmd_save_last_source_lang},
    {"get_last_source_lang", RunOn::Worker, &cmd_get_last_source_lang},
    {"save_ghost_always_on_top", RunOn::Worker, &cmd_save_ghost_always_on_top},
    {"get_ghost_always_on_top", RunOn::Worker, &cmd_get_ghost_always_on_top},
    {"clear_cached_user", RunOn::Worker, &cmd_clear_cached_user},
    {"save_cached_user", RunOn::Worker, &cmd_save_cached_user},
    {"get_cached_user", RunOn::Worker, &cmd_get_cached_user},
    {"add_to_local_history", RunOn::Worker, &cmd_add_to_local_history},
    {"get_local_history", RunOn::Worker, &cmd_get_local_history},
    {"clear_local_history", RunOn::Worker, &cmd_clear_local_history},
    {"update_local_history_entry", RunOn::Worker, &cmd_update_local_history_entry},
    {"remove_from_local_history", RunOn::Worker, &cmd_remove_from_local_history},
    {"add_ticket_history_entry", RunOn::Worker, &cmd_add_ticket_history_entry},
    {"get_ticket_history", RunOn::Worker, &cmd_get_ticket_history},
    {"get_hardware_id", RunOn::Inline, &cmd_get_hardware_id},
    {"get_secure_token", RunOn::Inline, &cmd_get_secure_token},
    {"save_secure_token", RunOn::Inline, &cmd_save_secure_token},
    {"delete_secure_token", RunOn::Inline, &cmd_delete_secure_token},
    {"grab_selection", RunOn::Blocking, &cmd_grab_selection},
    {"read_recent_logs", RunOn::Worker, &cmd_read_recent_logs},
    {"translate_text", RunOn::Blocking, &cmd_translate_text},
    {"explain_text", RunOn::Blocking, &cmd_explain_text},
    {"generate_suggestions", RunOn::Blocking, &cmd_generate_suggestions},
    {"lookup_word", RunOn::Blocking, &cmd_lookup_word},
    {"translate_screen_batch", RunOn::Blocking, &cmd_translate_screen_batch},
    {"test_byok_key", RunOn::Blocking, &cmd_test_byok_key},
    {"refresh_ai_service", RunOn::Worker, &cmd_refresh_ai_service},
    {"get_available_models", RunOn::Worker, &cmd_get_available_models},
    {"start_drag", RunOn::Worker, &cmd_start_drag},
    {"get_sticky_state", RunOn::Worker, &cmd_get_sticky_state},
    {"toggle_sticky", RunOn::Worker, &cmd_toggle_sticky},
    {"clear_shortcuts", RunOn::Worker, &cmd_clear_shortcuts},
    {"enable_shortcuts", RunOn::Worker, &cmd_enable_shortcuts},
    {"update_shortcuts", RunOn::Worker, &cmd_update_shortcuts},
    {"show_main_window", RunOn::Worker, &cmd_show_main_window},
    {"restart_app", RunOn::Worker, &cmd_restart_app},
    {"close_window", RunOn::Worker, &cmd_close_window},
    {"minimize_window", RunOn::Worker, &cmd_minimize_window},
    {"hide_window", RunOn::Worker, &cmd_hide_window},
    {"choose_snipe_capture", RunOn::Worker, &cmd_choose_snipe_capture},
    {"start_screen_capture_choice", RunOn::Worker, &cmd_start_screen_capture_choice},
    {"start_snipe", RunOn::Worker, &cmd_start_snipe},
    {"open_updater", RunOn::Worker, &cmd_open_updater},
    {"open_history", RunOn::Worker, &cmd_open_history},
    {"open_settings", RunOn::Worker, &cmd_open_settings},
    {"get_flyout_content", RunOn::Worker, &cmd_get_flyout_content},
    {"hide_flyout", RunOn::Worker, &cmd_hide_flyout},
    {"show_flyout", RunOn::Worker, &cmd_show_flyout},
    {"process_screen_translate_zone", RunOn::Blocking, &cmd_process_screen_translate_zone},
    {"process_screen_translate", RunOn::Blocking, &cmd_process_screen_translate},
    {"process_snipe", RunOn::Blocking, &cmd_process_snipe},
}};

}  // namespace qarn

namespace qarn {

namespace {

constexpr std::size_t kMinLen = 10, kMaxLen = 30;

// Entries grouped by name length, so a name is compared only with names of
// its own length.
struct LengthIndex {
  std::array<const CommandSpec*, kCommandCount> by_len{};
  std::array<std::uint8_t, kMaxLen + 2> start{};
  LengthIndex() {
    std::size_t n = 0;
    for (std::size_t len = 0; len <= kMaxLen; ++len) {
      start[len] = static_cast<std::uint8_t>(n);
      for (const auto& spec : kCommandTable)
        if (spec.name.size() == len) by_len[n++] = &spec;
    }
    start[kMaxLen + 1] = static_cast<std::uint8_t>(n);
  }
};

const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return nullptr;
  const auto& idx = length_index();
  for (std::size_t i = idx.start[name.size()]; i < idx.start[name.size() + 1]; ++i) {
    const CommandSpec* spec = idx.by_len[i];
    if (std::memcmp(spec->name.data(), name.data(), name.size()) == 0) return spec;
  }
  return nullptr;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& spec : kCommandTable) out.push_back(spec.name);
  return out;
}

void run_command(App& app, const CommandSpec& spec, const Invocation& inv) {
  CommandCall call{app, spec.name, inv.args, inv.window};
  Reply reply;
  try {
    reply = spec.run(call);
  } catch (const std::exception& e) {
    log_panic(fmt::format("{} (command {})", std::string_view(__FILE__), spec.name), e.what());
    reply = Answer(fail(fmt::format("command {} failed: {}", spec.name, e.what())));
  } catch (...) {
    log_panic(fmt::format("{} (command {})", std::string_view(__FILE__), spec.name), "unknown exception");
    reply = Answer(fail(fmt::format("command {} failed: unknown exception", spec.name)));
  }
  if (!inv.responder) return;
  if (reply) {
    inv.responder->resolve(std::move(*reply));
  } else {
    inv.responder->no_answer();
  }
}

bool dispatch_command(App& app, Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  switch (spec->run_on) {
    case RunOn::Inline:
      run_command(app, *spec, invocation);
      break;
    case RunOn::Worker:
      app.runtime().spawn_task([&app, spec, inv = std::move(invocation)] { run_command(app, *spec, inv); });
      break;
    case RunOn::Blocking:
      app.runtime().spawn_blocking([&app, spec, inv = std::move(invocation)] { run_command(app, *spec, inv); });
      break;
  }
  return true;
}

void invoke_command(App& app, Invocation invocation) {
  auto responder = invocation.responder;
  std::string name = invocation.command;
  if (!dispatch_command(app, std::move(invocation)) && responder)
    responder->resolve(fail(command_not_found_text(name)));
}

}  // namespace qarn
