#pragma once
// Edits a window's page holds that have not reached the core yet: a field
// saved a moment after the typing pauses, a save under way. A page says when
// it starts and stops holding some; before anything reads what they change
// (a request reading the own key, the program's end), each page that holds
// some is asked to save them at once ("qarn://save-edits" {round}) and its
// answer is waited for, within a bound, so that what the user typed last is
// what is read.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/app.hpp"

namespace qarn {

inline constexpr const char* kSaveEditsEvent = "qarn://save-edits";
// A keyring save and a settings write, with room for a busy machine.
inline constexpr std::chrono::milliseconds kSaveEditsWait{3000};

// The page of the window label holds unsaved edits (or no longer does).
void note_unsaved_edits(App& app, std::string_view label, bool unsaved);
// The page of label has saved what it held when asked in round.
void unsaved_edits_saved(App& app, std::string_view label, std::uint64_t round);

// Whether any page holds unsaved edits now.
bool any_unsaved_edits(App& app);

// Asks every page holding unsaved edits (but the one of except_label) to save
// them and waits for their answers, at most bound; true when every one
// answered. Never waits on the event loop's thread, which brings the answers.
bool save_unsaved_edits(App& app, std::chrono::milliseconds bound = kSaveEditsWait,
                        std::string_view except_label = {});

}  // namespace qarn
