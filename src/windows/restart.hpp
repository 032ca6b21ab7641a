#pragma once
// The restart of the program (restart_app and the process plug-in's
// restart). Header-only so that every area whose command restarts can call
// it without depending on start-up.
#include <memory>

#include "core/app.hpp"
#include "platform/window.hpp"
#include "store/settings_store.hpp"
#include "store/unsaved_edits.hpp"
#include "util/result.hpp"

namespace qarn {

// Whatever must take part in a restart, placed in the managed state: the
// single-instance listener, which stops taking hand-overs and gives its lock
// and socket to the new process, so that the new process owns the lock from
// its first moment and no launch in between becomes a second instance.
class RestartParticipant {
 public:
  virtual ~RestartParticipant() = default;
  virtual platform::RestartHandOff prepare_restart() = 0;
  // The new process could not be started: carry on as before.
  virtual void restart_failed() = 0;
};

// Starts the program again through the desktop and ends this process. The
// pages' unsaved edits and the settings are saved first, since the new
// process reads the file at once. An error leaves this process running as
// before. program: the executable to start instead of the running one (the
// one an update put in place).
inline Status restart_application(App& app, const std::filesystem::path& program = {}) {
  auto* host = app.platform().windows;
  if (!host) return fail("no desktop to restart");
  // What the pages hold unsaved goes with this process otherwise.
  (void)save_unsaved_edits(app);
  save_all_settings_stores(app);
  auto participant = app.state<RestartParticipant>();
  platform::RestartHandOff hand_off;
  if (participant) hand_off = participant->prepare_restart();
  hand_off.program = program;
  if (!participant) return host->restart(hand_off);
  auto restarted = host->restart(hand_off);
  if (!restarted) participant->restart_failed();
  return restarted;
}

}  // namespace qarn
