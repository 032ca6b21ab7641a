#pragma once
// The window commands: their bodies and their rows of the command table.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/command_rows.hpp"
#include "platform/window.hpp"

namespace qarn::commands {

// The calling window is call.window (may be null outside a window).
Answer start_drag(const CommandCall& call);
Answer get_sticky_state(App& app);
Answer toggle_sticky(App& app);
Answer show_main_window(App& app);
// Never answers when the restart goes ahead: nullopt.
std::optional<Answer> restart_app(App& app);
Answer close_window(const CommandCall& call);
Answer minimize_window(const CommandCall& call);
Answer hide_window(const CommandCall& call);
Answer choose_snipe_capture(const CommandCall& call);
Answer start_screen_capture_choice(App& app);
Answer start_snipe(App& app);
Answer open_updater(App& app);
Answer open_history(App& app);
Answer open_settings(App& app);

// Shared by the commands, the tray and the shortcuts; the error is the
// window registry's text.
// leaving: a window of ours that the overlay replaces (hidden first).
Status open_sniper(App& app, const std::shared_ptr<platform::Window>& leaving = nullptr);
Status open_screen_capture_choice(App& app);
Status open_history_window(App& app);
Status open_settings_window(App& app);
// Shows and focuses `main`; a hidden main that the user never dragged is
// first centred on the display that holds the pointer.
void show_main_where_user_works(App& app, const std::shared_ptr<platform::Window>& main);
// What a later launch of the program asks for: main as a start shows it,
// where the user works once its page has drawn (also after a start with
// --minimized).
void show_main_for_launch(App& app);
// Drops a show of `w` still waiting for its page to draw: call before
// hiding it for good (an overlay's picture), on any thread; a show already
// under way lands before the hide that follows.
void drop_pending_show(App& app, const platform::Window& w);
// Sizes a window as its page asks. A main the user never dragged keeps its
// horizontal centre, so it stays where show_main_where_user_works centred it
// as the pane of Explain opens and closes.
Status resize_from_page(App& app, platform::Window& window, platform::PhysicalSize size);
// Starts the recognition warm-up given in the window upcalls
// (windows/upcalls.hpp), without waiting for it; none when none was given.
void start_recognition_warmup(App& app);
// Sets `main`'s always-on-top state on the event-loop thread; failures and a
// missing `main` are ignored.
void apply_main_always_on_top(App& app, bool on);

}  // namespace qarn::commands

namespace qarn {

// The windows' rows: the window commands and the flyout's.
inline constexpr std::size_t kWindowCommandCount = 17;
extern const CommandRows<kWindowCommandCount> kWindowCommandRows;

}  // namespace qarn
