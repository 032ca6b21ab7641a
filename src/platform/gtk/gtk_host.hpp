#pragma once
// The desktop backend: GTK3 windows by label, each with one WebKitGTK view;
// all views share one web process, load the interface from the page scheme
// and talk to the core through one message handler with a reply.
#include <memory>

#include "platform/web_process.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace qarn::platform::gtk {

// Opens the display (X11 is forced) and prepares the shared web context;
// the error when there is no display.
Result<OpenedHost> open_gtk_host(WebViewOptions options);

// Runs the event loop of a host made by open_gtk_host until request_exit;
// answers the exit code.
int run_gtk_loop(WindowHost& host);

}  // namespace qarn::platform::gtk
