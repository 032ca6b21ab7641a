#pragma once
// For tests (and the benchmarks that drive the real desktop): running the
// event loop in steps, scripts in a window's page, and the keyboard's and
// the window manager's requests, without a person at the desktop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace qarn::platform::gtk {

// Runs pending events until done() holds or timeout_ms passes.
bool pump_until(const std::function<bool()>& done, int timeout_ms);

// Runs a script in a window's page and hands back its result (JSON text) or
// the error; the event loop must be pumped meanwhile.
void evaluate_for_tests(WindowHost& host, const std::string& label, const std::string& script,
                        std::function<void(bool ok, std::string)> done);

// An event delivered to one window's page as every event is, on the
// event-loop thread; the handle expires once the delivery has let go of all
// it held.
std::weak_ptr<const void> deliver_event_for_tests(WindowHost& host, const std::string& label, const std::string& name,
                                                  const std::string& payload_json);

// Runs f and hands back a handle for every widget given a parent while it
// ran (on the event-loop thread); a handle expires once its widget is gone.
std::vector<std::weak_ptr<const void>> widgets_parented_during_for_tests(const std::function<void()>& f);

// A key press as the keyboard would send it to the window (keyval and
// modifiers as GDK names them).
void press_key_for_tests(WindowHost& host, const std::string& label, unsigned keyval, unsigned modifiers = 0);

// Asks the window manager's way to close a window (a close request, as the
// title bar's button or Alt+F4 would).
void request_close_for_tests(WindowHost& host, const std::string& label);

// The window's X11 window (0 off X11 or before it is realized), for a test
// that asks the X server itself what the window is: GTK's own view of it
// runs ahead of the server while its requests wait to be sent.
unsigned long x11_window_for_tests(WindowHost& host, const std::string& label);

}  // namespace qarn::platform::gtk
