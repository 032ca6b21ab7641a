#pragma once
// Bodies of the settings, records, secure-token, clipboard and log commands.
#include <string>
#include <string_view>

#include "bridge/dispatch.hpp"

namespace qarn::commands {

// Every save_*/get_* setting command, found by its command name in the
// setting descriptors.
Answer save_setting(App& app, std::string_view command, Json value);
Answer get_setting(App& app, std::string_view command);

Answer clear_cached_user(App& app);
Answer save_cached_user(App& app, std::string name, std::string avatar, std::string email);
Answer get_cached_user(App& app);

Answer add_to_local_history(App& app, Json entry);
Answer get_local_history(App& app);
Answer clear_local_history(App& app);
Answer update_local_history_entry(App& app, std::string entry_id, Json patch);
Answer remove_from_local_history(App& app, std::string entry_id);
Answer add_ticket_history_entry(App& app, Json entry);
Answer get_ticket_history(App& app);

Answer get_hardware_id(App& app);
Answer get_secure_token(App& app, std::string key);
Answer save_secure_token(App& app, std::string key, std::string value);
Answer delete_secure_token(App& app, std::string key);

Answer grab_selection(App& app);
Answer read_recent_logs(App& app);

}  // namespace qarn::commands
