#pragma once
// Every call of a page enters here: the program's own commands go to the
// dispatcher; framework plug-in calls ("plugin:FAMILY|COMMAND") are checked
// against the window's grants and then run.
#include <memory>
#include <string>

#include "core/dispatch.hpp"
#include "update/updater.hpp"

namespace qarn::config {

struct AppContext;

struct PageCall {
  std::string command;
  Json args = Json::object();
  std::shared_ptr<platform::Window> window;
  // The call came from the main frame of a page served by our own scheme.
  bool local = false;
  std::shared_ptr<Responder> responder;
};

void invoke_from_page(App& app, PageCall call);

// Where updates come from and go to: the built-in feed and key and the
// running program, unless a test placed its own settings.
update::UpdaterSettings updater_settings(App& app, const AppContext& ctx);

}  // namespace qarn::config
