/*
 * Answers the data commands by passing each one to the settings, records, credential, clipboard or
 * log code and turning the outcome into an Answer. Setting commands are resolved through their
 * descriptors, while record commands forward directly. Platform services are reached through
 * app.platform() and may be absent, so their pointers are tested before use and absence becomes an
 * error answer. No state is kept here between calls.
 */
#include "store/data_commands.hpp"

#include <fmt/format.h>

#include "app/logging.hpp"
#include "platform/clipboard.hpp"
#include "platform/credentials.hpp"
#include "store/machine_id.hpp"
#include "store/recent_logs.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"

namespace qarn::commands {

namespace {

constexpr std::string_view kCredentialService = "qarn-desktop";

// On success the pointer is never null. It is borrowed from the platform, so callers must not
// delete it.
Result<platform::CredentialStore*> credentials(App& app) {
  if (auto* c = app.platform().credentials) return c;
  return fail("credential store: none is available on this system");
}

const SettingDescriptor* setting_for(std::string_view command) { return find_setting_by_command(command); }

}  // namespace

Answer save_setting(App& app, std::string_view command, Json value) {
  const SettingDescriptor* d = setting_for(command);
  // The name must equal the descriptor's save command, not merely lead to a descriptor; a get
  // command sent here is refused instead of writing a value.
  if (!d || d->save_command != command) return fail(fmt::format("{}: no such setting command", command));
  return save_setting_value(app, *d, std::move(value));
}

Answer get_setting(App& app, std::string_view command) {
  const SettingDescriptor* d = setting_for(command);
  if (!d || d->get_command != command) return fail(fmt::format("{}: no such setting command", command));
  return read_setting(app, *d);
}

// The qarn:: prefix is needed here and in the forwarders below: without it the name would find
// this function itself and recurse without end.
Answer clear_cached_user(App& app) { return qarn::clear_cached_user(app); }

Answer save_cached_user(App& app, std::string name, std::string avatar, std::string email) {
  return qarn::save_cached_user(app, std::move(name), std::move(avatar), std::move(email));
}

Answer get_cached_user(App& app) { return qarn::get_cached_user(app); }

Answer add_to_local_history(App& app, Json entry) { return qarn::add_to_local_history(app, std::move(entry)); }
Answer get_local_history(App& app) { return qarn::get_local_history(app); }
Answer clear_local_history(App& app) { return qarn::clear_local_history(app); }

Answer update_local_history_entry(App& app, std::string entry_id, Json patch) {
  return qarn::update_local_history_entry(app, entry_id, patch);
}

Answer remove_from_local_history(App& app, std::string entry_id) {
  return qarn::remove_from_local_history(app, entry_id);
}

Answer add_ticket_history_entry(App& app, Json entry) { return qarn::add_ticket_history_entry(app, std::move(entry)); }
Answer get_ticket_history(App& app) { return qarn::get_ticket_history(app); }

// Cannot fail: when no machine id can be read, device_id falls back to the generic id.
Answer get_hardware_id(App& /*app*/) { return Json(device_id()); }

Answer get_secure_token(App& app, std::string key) {
  auto* store = QARN_TRY(credentials(app));
  auto secret = QARN_TRY(store->credential_get(kCredentialService, key));
  // A key with no stored secret answers with an empty string, so the caller cannot tell it from a
  // stored empty one. A failing store has already returned its error above.
  return Json(secret.value_or(std::string()));
}

Answer save_secure_token(App& app, std::string key, std::string value) {
  auto* store = QARN_TRY(credentials(app));
  QARN_TRY_STATUS(store->credential_set(kCredentialService, key, value));
  // Null is the success answer; there is no value to hand back.
  return Json(nullptr);
}

Answer delete_secure_token(App& app, std::string key) {
  auto* store = QARN_TRY(credentials(app));
  QARN_TRY_STATUS(store->credential_delete(kCredentialService, key));
  return Json(nullptr);
}

Answer grab_selection(App& app) {
  auto* clipboard = app.platform().clipboard;
  if (!clipboard) return fail("Failed to read clipboard: no clipboard is available");
  auto text = clipboard->read_clipboard_text();
  // A failed read is passed on with its reason, distinct from the case above where no clipboard
  // exists at all.
  if (!text) return fail("Failed to read clipboard: " + text.error());
  return Json(std::move(*text));
}

Answer read_recent_logs(App& app) {
  return Json(recent_logs_text(log_dir(app), std::chrono::system_clock::now()));
}

}  // namespace qarn::commands
