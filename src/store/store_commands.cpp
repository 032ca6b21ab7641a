/*
 * Connects the store's command names to the functions that do the work. A row of kStoreCommandRows
 * leads to a handler, which reads its arguments from the CommandCall, passes them on and turns the
 * outcome into a Reply. Settings share two handlers that find their descriptor by the name called,
 * while the token commands reach the platform's store through credentials(). Arguments are read
 * before anything is changed, so a bad one ends the command with its error and no effect.
 */
#include "store/store_commands.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "platform/clipboard.hpp"
#include "platform/credentials.hpp"
#include "platform/window.hpp"
#include "store/machine_id.hpp"
#include "store/recent_logs.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"
#include "store/unsaved_edits.hpp"

namespace qarn {

namespace {

// The three token commands must share this service name: a token is found only under the service
// it was saved with, so a change here would lose sight of those already stored.
constexpr std::string_view kCredentialService = "qarn-desktop";

// Turns a null store into an error, so the token handlers can use the pointer without a check of
// their own.
Result<platform::CredentialStore*> credentials(App& app) {
  if (auto* c = app.platform().credentials) return c;
  return fail("credential store: none is available on this system");
}

// Every setter: its descriptor names the one argument and its type.
Reply save_setting_command(const CommandCall& c) {
  // The same handler serves many rows, so the name called picks the setting. Comparing
  // save_command as well keeps a descriptor's getter name from writing.
  const SettingDescriptor* d = find_setting_by_command(c.command);
  if (!d || d->save_command != c.command) return Answer(fail(fmt::format("{}: no such setting command", c.command)));
  Json value;
  // Bool is the only type told apart; a setting of any other type is read as a string. A new type
  // with another JSON form needs its own branch here.
  if (d->type == SettingType::Bool) {
    value = QARN_TRY(command_arg_bool(c, d->arg));
  } else {
    value = QARN_TRY(command_arg_string(c, d->arg));
  }
  return save_setting_value(c.app, *d, std::move(value));
}

// Every getter, by its descriptor.
Reply get_setting_command(const CommandCall& c) {
  // The mirror of the setter's check: a descriptor found by its save_command is refused.
  const SettingDescriptor* d = find_setting_by_command(c.command);
  if (!d || d->get_command != c.command) return Answer(fail(fmt::format("{}: no such setting command", c.command)));
  return read_setting(c.app, *d);
}

// All three texts are read before the save, so one that can't be read leaves the cached user as it
// was.
Reply cmd_save_cached_user(const CommandCall& c) {
  auto name = QARN_TRY(command_arg_string(c, "name"));
  auto avatar = QARN_TRY(command_arg_string(c, "avatar"));
  auto email = QARN_TRY(command_arg_string(c, "email"));
  return save_cached_user(c.app, std::move(name), std::move(avatar), std::move(email));
}

// The entry is passed on whole; none of its fields is looked at here.
Reply cmd_add_to_local_history(const CommandCall& c) {
  auto entry = QARN_TRY(command_arg_json(c, "entry"));
  return add_to_local_history(c.app, std::move(entry));
}

// A patch that can't be read ends the call before the history is touched, even when the id is
// good.
Reply cmd_update_local_history_entry(const CommandCall& c) {
  auto id = QARN_TRY(command_arg_string(c, "entryId"));
  auto patch = QARN_TRY(command_arg_json(c, "patch"));
  return update_local_history_entry(c.app, id, patch);
}

Reply cmd_remove_from_local_history(const CommandCall& c) {
  auto id = QARN_TRY(command_arg_string(c, "entryId"));
  return remove_from_local_history(c.app, id);
}

Reply cmd_add_ticket_history_entry(const CommandCall& c) {
  auto entry = QARN_TRY(command_arg_json(c, "entry"));
  return add_ticket_history_entry(c.app, std::move(entry));
}

Reply cmd_get_hardware_id(const CommandCall& /*c*/) { return Answer(Json(device_id())); }

// A key with no stored token answers an empty string, not an error, so the page can't tell it from
// a token stored empty. A failure of the store itself is still an error.
Reply cmd_get_secure_token(const CommandCall& c) {
  auto key = QARN_TRY(command_arg_string(c, "key"));
  auto* store = QARN_TRY(credentials(c.app));
  auto secret = QARN_TRY(store->credential_get(kCredentialService, key));
  return Answer(Json(secret.value_or(std::string())));
}

// Far above a key's name, an API key or a session with its user's profile.
constexpr std::size_t kSecureTokenNameMaxBytes = 256;
// 64u << 10 is 65536 bytes. Both bounds are applied on saving only, not on reading or deleting.
constexpr std::size_t kSecureTokenMaxBytes = 64u << 10;

// Bounds are checked before the store is looked up, so an oversized token gets the same error on a
// system without one. A name of 300 bytes, over the 256, never reaches credential_set.
Reply cmd_save_secure_token(const CommandCall& c) {
  auto key = QARN_TRY(command_arg_string(c, "key"));
  auto value = QARN_TRY(command_arg_string(c, "value"));
  QARN_TRY_STATUS(check_text_bounds(
      {{"The token's name", key, kSecureTokenNameMaxBytes}, {"The token", value, kSecureTokenMaxBytes}}));
  auto* store = QARN_TRY(credentials(c.app));
  QARN_TRY_STATUS(store->credential_set(kCredentialService, key, value));
  return Answer(Json(nullptr));
}

// Uses the same service and key as the save. Whether a missing token is an error is left to the
// store, whose failure is passed on.
Reply cmd_delete_secure_token(const CommandCall& c) {
  auto key = QARN_TRY(command_arg_string(c, "key"));
  auto* store = QARN_TRY(credentials(c.app));
  QARN_TRY_STATUS(store->credential_delete(kCredentialService, key));
  return Answer(Json(nullptr));
}

// The three of a page's unsaved edits: only a window's own page speaks for it.
Reply cmd_note_unsaved_edits(const CommandCall& c) {
  const bool unsaved = QARN_TRY(command_arg_bool(c, "unsaved"));
  // A call from no window has no label to note under: it changes nothing and still answers null.
  if (c.window) note_unsaved_edits(c.app, c.window->label(), unsaved);
  return Answer(Json(nullptr));
}

// The page sends back the round number it got with the save request, so that the waiting save can
// tell this answer from one to an earlier round.
Reply cmd_unsaved_edits_saved(const CommandCall& c) {
  const std::uint64_t round = QARN_TRY(command_arg_u64(c, "round"));
  if (c.window) unsaved_edits_saved(c.app, c.window->label(), round);
  return Answer(Json(nullptr));
}

// Before the caller reads what another window may be editing.
Reply cmd_save_unsaved_edits(const CommandCall& c) {
  (void)save_unsaved_edits(c.app, kSaveEditsWait, c.window ? std::string_view(c.window->label()) : std::string_view());
  // Null whether or not the pages saved in time: the caller simply goes on after the wait.
  return Answer(Json(nullptr));
}

// Answers the text already on the clipboard; nothing is selected or copied here.
Reply cmd_grab_selection(const CommandCall& c) {
  auto* clipboard = c.app.platform().clipboard;
  if (!clipboard) return Answer(fail("Failed to read clipboard: no clipboard is available"));
  auto text = clipboard->read_clipboard_text();
  if (!text) return Answer(fail("Failed to read clipboard", text.error()));
  return Answer(Json(std::move(*text)));
}

Reply cmd_read_recent_logs(const CommandCall& c) {
  return Answer(Json(recent_logs_text(log_dir(c.app), std::chrono::system_clock::now())));
}

}  // namespace

// A setting's row must carry its descriptor's save_command or get_command, or the shared handler
// refuses the call. kStoreCommandCount has to change with the rows. constinit demands constant
// initialization, so the table is ready before any dynamic initializer runs. save_unsaved_edits,
// which may wait for pages, is marked Blocking.
constinit const CommandRows<kStoreCommandCount> kStoreCommandRows = {{
    {"save_hardware_acceleration", RunOn::Worker, &save_setting_command},
    {"get_hardware_acceleration", RunOn::Worker, &get_setting_command},
    {"save_keep_open", RunOn::Worker, &save_setting_command},
    {"get_keep_open", RunOn::Worker, &get_setting_command},
    {"save_ocr_high_precision", RunOn::Worker, &save_setting_command},
    {"get_ocr_high_precision", RunOn::Worker, &get_setting_command},
    {"save_screen_capture_mode", RunOn::Worker, &save_setting_command},
    {"get_screen_capture_mode", RunOn::Worker, &get_setting_command},
    {"get_translate_screen_shortcut", RunOn::Worker, &get_setting_command},
    {"get_snipe_shortcut", RunOn::Worker, &get_setting_command},
    {"get_summon_shortcut", RunOn::Worker, &get_setting_command},
    {"save_active_model", RunOn::Worker, &save_setting_command},
    {"get_active_model", RunOn::Worker, &get_setting_command},
    {"save_insight_lang", RunOn::Worker, &save_setting_command},
    {"get_insight_lang", RunOn::Worker, &get_setting_command},
    {"save_target_lang", RunOn::Worker, &save_setting_command},
    {"get_target_lang", RunOn::Worker, &get_setting_command},
    {"save_ocr_source_lang", RunOn::Worker, &save_setting_command},
    {"get_ocr_source_lang", RunOn::Worker, &get_setting_command},
    {"save_source_lang", RunOn::Worker, &save_setting_command},
    {"get_source_lang", RunOn::Worker, &get_setting_command},
    {"save_byok_for_insights", RunOn::Worker, &save_setting_command},
    {"get_byok_for_insights", RunOn::Worker, &get_setting_command},
    {"save_byok_key_validated", RunOn::Worker, &save_setting_command},
    {"get_byok_key_validated", RunOn::Worker, &get_setting_command},
    {"save_byok_features", RunOn::Worker, &save_setting_command},
    {"get_byok_features", RunOn::Worker, &get_setting_command},
    {"save_byok_models", RunOn::Worker, &save_setting_command},
    {"get_byok_models", RunOn::Worker, &get_setting_command},
    {"save_byok_provider", RunOn::Worker, &save_setting_command},
    {"get_byok_provider", RunOn::Worker, &get_setting_command},
    {"save_byok_enabled", RunOn::Worker, &save_setting_command},
    {"get_byok_enabled", RunOn::Worker, &get_setting_command},
    {"save_custom_prompt", RunOn::Worker, &save_setting_command},
    {"get_custom_prompt", RunOn::Worker, &get_setting_command},
    {"save_translation_tone", RunOn::Worker, &save_setting_command},
    {"get_translation_tone", RunOn::Worker, &get_setting_command},
    {"save_last_source_lang", RunOn::Worker, &save_setting_command},
    {"get_last_source_lang", RunOn::Worker, &get_setting_command},
    {"save_ghost_always_on_top", RunOn::Worker, &save_setting_command},
    {"get_ghost_always_on_top", RunOn::Worker, &get_setting_command},
    {"clear_cached_user", RunOn::Worker, &with_app<clear_cached_user>},
    {"save_cached_user", RunOn::Worker, &cmd_save_cached_user},
    {"get_cached_user", RunOn::Worker, &with_app<get_cached_user>},
    {"add_to_local_history", RunOn::Worker, &cmd_add_to_local_history},
    {"get_local_history", RunOn::Worker, &with_app<get_local_history>},
    {"clear_local_history", RunOn::Worker, &with_app<clear_local_history>},
    {"update_local_history_entry", RunOn::Worker, &cmd_update_local_history_entry},
    {"remove_from_local_history", RunOn::Worker, &cmd_remove_from_local_history},
    {"add_ticket_history_entry", RunOn::Worker, &cmd_add_ticket_history_entry},
    {"get_ticket_history", RunOn::Worker, &with_app<get_ticket_history>},
    {"get_hardware_id", RunOn::Inline, &cmd_get_hardware_id},
    {"get_secure_token", RunOn::InOrder, &cmd_get_secure_token},
    {"save_secure_token", RunOn::InOrder, &cmd_save_secure_token},
    {"delete_secure_token", RunOn::InOrder, &cmd_delete_secure_token},
    {"note_unsaved_edits", RunOn::Inline, &cmd_note_unsaved_edits},
    {"unsaved_edits_saved", RunOn::Inline, &cmd_unsaved_edits_saved},
    {"save_unsaved_edits", RunOn::Blocking, &cmd_save_unsaved_edits},
    {"grab_selection", RunOn::Blocking, &cmd_grab_selection},
    {"read_recent_logs", RunOn::Worker, &cmd_read_recent_logs},
}};

}  // namespace qarn
