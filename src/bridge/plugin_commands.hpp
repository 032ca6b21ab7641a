#pragma once
// Every call of a page enters here: the program's own commands go to the
// dispatcher; framework plug-in calls ("plugin:FAMILY|COMMAND") are checked
// against the window's grants and then run.
#include <memory>
#include <string>

#include "core/dispatch.hpp"

namespace qarn::config {

struct PageCall {
  std::string command;
  Json args = Json::object();
  std::shared_ptr<platform::Window> window;
  // The call came from the main frame of a page served by our own scheme.
  bool local = false;
  std::shared_ptr<Responder> responder;
};

void invoke_from_page(App& app, PageCall call);

}  // namespace qarn::config
