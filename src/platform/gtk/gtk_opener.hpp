#pragma once
// Links opened with the desktop's handler for their scheme (the default
// browser for web addresses), never through a shell.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qarn::platform::gtk {

// A handler that refuses to run ends at once; one that runs on (a browser
// window) or hands the link to a running one is taken as having opened it.
inline constexpr std::chrono::milliseconds kHandlerEndGrace{3000};

// How the launched handler ended: its wait status once it has.
struct HandlerEnd {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> wait_status;
};

// On the event-loop thread: starts the handler of uri, whose end is told to
// end (when the handler is a process of its own); the error when none could
// be started.
Status launch_uri_handler(const std::string& uri, const std::shared_ptr<HandlerEnd>& end);

// Off the event-loop thread, after the launch: the failure of a handler that
// ended with an error within kHandlerEndGrace.
Status handler_outcome(HandlerEnd& end, std::chrono::milliseconds grace = kHandlerEndGrace);

}  // namespace qarn::platform::gtk
