/*
 * Carries clipboard reads and writes to the event-loop thread and hands the caller the result, or
 * an error after 20 seconds. The change watch skips that hop and opens on the calling thread.
 */
#include "platform/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "platform/gtk/main_context_post.hpp"
#include "platform/x11/x11_clipboard_watch.hpp"

namespace qarn::platform::gtk {

namespace {

// Runs fn on the event-loop thread and waits for its result.
template <class R>
R on_main(std::thread::id main_thread, std::function<R()> fn) {
  // Waiting on the loop's own thread would block the loop that has to run fn.
  if (std::this_thread::get_id() == main_thread) return fn();
  // Shared, because after a timeout the posted work may still run and set its result.
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  post_to_default_context([done, fn = std::move(fn)] { done->set_value(fn()); });
  // A loop that no longer runs must not hang the caller for ever.
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return R(fail("clipboard", "the event loop did not answer"));
  return fut.get();
}

}  // namespace

Result<std::string> GtkClipboard::read_clipboard_text() {
  return on_main<Result<std::string>>(main_thread_, []() -> Result<std::string> {
    ::GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return fail("clipboard", "no clipboard on this display");
    // GTK runs the main loop while it waits for the text, so other handlers can run inside this
    // call.
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return fail("clipboard", "the clipboard holds no text");
    std::string out(text);
    g_free(text);
    return out;
  });
}

Status GtkClipboard::write_clipboard_text(const std::string& text) {
  // Captured by copy: a write that timed out can still happen after the caller's string is gone.
  return on_main<Status>(main_thread_, [text]() -> Status {
    ::GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return fail("clipboard", "no clipboard on this display");
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    return {};
  });
}

Result<std::unique_ptr<ClipboardWatch>> GtkClipboard::watch_clipboard() { return x11::open_xfixes_clipboard_watch(); }

}  // namespace qarn::platform::gtk
