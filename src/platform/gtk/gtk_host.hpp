#pragma once
// The desktop backend: GTK3 windows by label, each with one WebKitGTK view;
// all views share one web process, load the interface from the page scheme
// and talk to the core through one message handler with a reply.
#include <memory>

#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace qarn::platform::gtk {

// Opens the display (X11 is forced) and prepares the shared web context;
// the error when there is no display.
Result<std::unique_ptr<WindowHost>> open_gtk_host(WebViewOptions options);

// Runs the event loop of a host made by open_gtk_host until request_exit;
// answers the exit code.
int run_gtk_loop(WindowHost& host);

// Runs pending events until done() holds or timeout_ms passes (tests).
bool pump_until(const std::function<bool()>& done, int timeout_ms);

// For tests: runs a script in a window's page and hands back its result
// (JSON text) or the error; the event loop must be pumped meanwhile.
void evaluate_for_tests(WindowHost& host, const std::string& label, const std::string& script,
                        std::function<void(bool ok, std::string)> done);

// For tests: a key press as the keyboard would send it to the window
// (keyval and modifiers as GDK names them).
void press_key_for_tests(WindowHost& host, const std::string& label, unsigned keyval, unsigned modifiers = 0);

// For tests: asks the window manager's way to close a window (a close
// request, as the title bar's button or Alt+F4 would).
void request_close_for_tests(WindowHost& host, const std::string& label);

}  // namespace qarn::platform::gtk
