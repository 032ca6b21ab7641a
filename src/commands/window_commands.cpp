/*
 * Answers the calls for windows, shortcuts, the flyout and screen capture. Each body passes its
 * own command name to not_built and returns the result, reading neither the handle nor the call.
 * The bodies differ in signature alone, which decides how a command row can reach them.
 */
#include "commands/window_commands.hpp"
#include "commands/not_built.hpp"

namespace qarn::commands {

Answer start_drag(const CommandCall& /*call*/) {
  return not_built("start_drag");
}

Answer get_sticky_state(App& /*app*/) {
  return not_built("get_sticky_state");
}

Answer toggle_sticky(App& /*app*/) {
  return not_built("toggle_sticky");
}

Answer clear_shortcuts(App& /*app*/) {
  return not_built("clear_shortcuts");
}

Answer enable_shortcuts(App& /*app*/) {
  return not_built("enable_shortcuts");
}

Answer update_shortcuts(App& /*app*/, std::string /*summon*/, std::string /*snipe*/, std::string /*translate_screen*/) {
  return not_built("update_shortcuts");
}

Answer show_main_window(App& /*app*/) {
  return not_built("show_main_window");
}

// Reply uses nullopt for a command that never answers. This body returns a value, so the optional
// is filled and there is an answer to deliver.
std::optional<Answer> restart_app(App& /*app*/) {
  return not_built("restart_app");
}

Answer close_window(const CommandCall& /*call*/) {
  return not_built("close_window");
}

Answer minimize_window(const CommandCall& /*call*/) {
  return not_built("minimize_window");
}

Answer hide_window(const CommandCall& /*call*/) {
  return not_built("hide_window");
}

Answer choose_snipe_capture(const CommandCall& /*call*/) {
  return not_built("choose_snipe_capture");
}

Answer start_screen_capture_choice(App& /*app*/) {
  return not_built("start_screen_capture_choice");
}

Answer start_snipe(App& /*app*/) {
  return not_built("start_snipe");
}

Answer open_updater(App& /*app*/) {
  return not_built("open_updater");
}

Answer open_history(App& /*app*/) {
  return not_built("open_history");
}

Answer open_settings(App& /*app*/) {
  return not_built("open_settings");
}

Answer get_flyout_content(App& /*app*/) {
  return not_built("get_flyout_content");
}

Answer hide_flyout(App& /*app*/) {
  return not_built("hide_flyout");
}

// Position is signed and size unsigned, in the order of RectArg, so the results of
// command_arg_rect pass on without conversion.
Answer show_flyout(App& /*app*/, std::int32_t /*x*/, std::int32_t /*y*/, std::uint32_t /*width*/, std::uint32_t /*height*/, Json /*payload*/) {
  return not_built("show_flyout");
}

Answer process_screen_translate_zone(const CommandCall& /*call*/, std::int32_t /*x*/, std::int32_t /*y*/, std::uint32_t /*width*/, std::uint32_t /*height*/) {
  return not_built("process_screen_translate_zone");
}

Answer process_screen_translate(const CommandCall& /*call*/) {
  return not_built("process_screen_translate");
}

Answer process_snipe(const CommandCall& /*call*/, std::int32_t /*x*/, std::int32_t /*y*/, std::uint32_t /*width*/, std::uint32_t /*height*/) {
  return not_built("process_snipe");
}

}  // namespace qarn::commands
