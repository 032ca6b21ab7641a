/*
 * Drives the GTK host from a test by pumping the default main context, feeding it input and
 * reading back window state. Calls that name a window look it up by label through the host, cast
 * to GtkWindowHost, so a host of another type must not be passed. Key presses are dispatched
 * before the call returns, while close requests and script results need pump_until afterwards.
 * Weak handles let a test see whether events and widgets have been released.
 */
#include "platform/gtk/testing/gtk_test_hooks.hpp"

#include "platform/gtk/gtk_host_impl.hpp"

#include <gdk/gdkx.h>
// Xlib's macros would hide our result type.
#undef Status
#undef None

namespace qarn::platform::gtk {

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so the deadline is still checked when no events come; the 2 ms
    // sleep keeps an idle wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void press_key_for_tests(WindowHost& host, const std::string& label, unsigned keyval, unsigned modifiers) {
  auto& h = static_cast<GtkWindowHost&>(host);
  auto w = h.find(label);
  if (!w || !w->window_) return;
  GdkWindow* gw = gtk_widget_get_window(w->window_);
  if (!gw) return;
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  // The event owns this reference, and gdk_event_free drops it.
  e->key.window = GDK_WINDOW(g_object_ref(gw));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.keyval = keyval;
  e->key.state = modifiers;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // A keyval may sit on several keys; the first one's keycode is used.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gw)), keyval, &keys, &n) &&
      n > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  if (seat) gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

std::weak_ptr<const void> deliver_event_for_tests(WindowHost& host, const std::string& label, const std::string& name,
                                                  const std::string& payload_json) {
  auto& h = static_cast<GtkWindowHost&>(host);
  auto event = event_arguments(name, payload_json);
  if (auto w = h.find(label)) h.deliver_to(*w, event);
  // The local reference ends here, so the handle outlives the call only while something else holds
  // the event.
  return event;
}

std::vector<std::weak_ptr<const void>> widgets_parented_during_for_tests(const std::function<void()>& f) {
  struct Seen {
    std::vector<std::weak_ptr<const void>> handles;
  } seen;
  const guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(
      parent_set, 0,
      [](GSignalInvocationHint*, guint n, const GValue* params, gpointer data) -> gboolean {
        if (n == 0 || !G_VALUE_HOLDS_OBJECT(&params[0])) return TRUE;
        GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
        // A widget moved to another parent emits the signal again; the mark keeps it to one
        // handle.
        if (g_object_get_data(widget, "qarn-test-handle")) return TRUE;
        // The object's data goes when the object is finalized, and the handle with it.
        auto* handle = new std::shared_ptr<const void>(std::make_shared<int>(0));
        static_cast<Seen*>(data)->handles.push_back(*handle);
        g_object_set_data_full(widget, "qarn-test-handle", handle,
                               [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); });
        // TRUE keeps the hook installed for later emissions.
        return TRUE;
      },
      &seen, nullptr);
  f();
  // The hook writes to seen on this stack, so it must go before the return.
  g_signal_remove_emission_hook(parent_set, hook);
  return seen.handles;
}

void request_close_for_tests(WindowHost& host, const std::string& label) {
  auto& h = static_cast<GtkWindowHost&>(host);
  if (auto w = h.find(label); w && w->window_) gtk_window_close(GTK_WINDOW(w->window_));
}

unsigned long x11_window_for_tests(WindowHost& host, const std::string& label) {
  auto& h = static_cast<GtkWindowHost&>(host);
  auto w = h.find(label);
  if (!w || !w->window_) return 0;
  GdkWindow* gw = gtk_widget_get_window(w->window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return GDK_WINDOW_XID(gw);
}

void evaluate_for_tests(WindowHost& host, const std::string& label, const std::string& script,
                        std::function<void(bool ok, std::string)> done) {
  static_cast<GtkWindowHost&>(host).evaluate(label, script, std::move(done));
}

}  // namespace qarn::platform::gtk
