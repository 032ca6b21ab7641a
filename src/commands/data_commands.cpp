/*
 * Answers the calls for settings, the cached user, local and ticket history, secure tokens, the
 * hardware id, the selection and recent logs. Each body leaves its arguments unread and returns
 * what not_built makes of a command name. No body here stores or looks up anything, so the calls
 * share no state and need no order.
 */
#include "commands/data_commands.hpp"
#include "commands/not_built.hpp"

namespace qarn::commands {

// The name comes from the caller instead of a literal, so one body can serve several command rows
// and still answer under the name that was called. It is a view, so its text must stay alive for
// the whole call.
Answer save_setting(App& /*app*/, std::string_view command, Json /*value*/) {
  return not_built(command);
}

Answer get_setting(App& /*app*/, std::string_view command) {
  return not_built(command);
}

Answer clear_cached_user(App& /*app*/) {
  return not_built("clear_cached_user");
}

Answer save_cached_user(App& /*app*/, std::string /*name*/, std::string /*avatar*/, std::string /*email*/) {
  return not_built("save_cached_user");
}

Answer get_cached_user(App& /*app*/) {
  return not_built("get_cached_user");
}

Answer add_to_local_history(App& /*app*/, Json /*entry*/) {
  return not_built("add_to_local_history");
}

Answer get_local_history(App& /*app*/) {
  return not_built("get_local_history");
}

Answer clear_local_history(App& /*app*/) {
  return not_built("clear_local_history");
}

Answer update_local_history_entry(App& /*app*/, std::string /*entry_id*/, Json /*patch*/) {
  return not_built("update_local_history_entry");
}

Answer remove_from_local_history(App& /*app*/, std::string /*entry_id*/) {
  return not_built("remove_from_local_history");
}

Answer add_ticket_history_entry(App& /*app*/, Json /*entry*/) {
  return not_built("add_ticket_history_entry");
}

Answer get_ticket_history(App& /*app*/) {
  return not_built("get_ticket_history");
}

Answer get_hardware_id(App& /*app*/) {
  return not_built("get_hardware_id");
}

Answer get_secure_token(App& /*app*/, std::string /*key*/) {
  return not_built("get_secure_token");
}

Answer save_secure_token(App& /*app*/, std::string /*key*/, std::string /*value*/) {
  return not_built("save_secure_token");
}

Answer delete_secure_token(App& /*app*/, std::string /*key*/) {
  return not_built("delete_secure_token");
}

Answer grab_selection(App& /*app*/) {
  return not_built("grab_selection");
}

Answer read_recent_logs(App& /*app*/) {
  return not_built("read_recent_logs");
}

}  // namespace qarn::commands
