#include "platform/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/x11/x11_clipboard_watch.hpp"

namespace qarn::platform::gtk {

namespace {

// Runs fn on the main thread and waits for its result. From another thread
// the call is always queued: g_main_context_invoke would run it at once on
// the calling thread whenever no thread owns the context, as before the
// main loop starts, and GTK's nested clipboard loop then dispatched the
// main thread's GTK and WebKit work on this one (the program aborted in
// about one start in four).
template <class R>
R on_main(bool main_thread, std::function<R()> fn) {
  GMainContext* ctx = g_main_context_default();
  if (main_thread || g_main_context_is_owner(ctx)) return fn();
  struct Job {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto fut = job->done.get_future();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_source_attach(source, ctx);
  g_source_unref(source);
  return fut.get();
}

}  // namespace

Result<std::string> GtkClipboard::read_clipboard_text() {
  return on_main<Result<std::string>>(std::this_thread::get_id() == main_thread_, []() -> Result<std::string> {
    ::GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return fail("clipboard", "no clipboard on this display");
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return fail("clipboard", "the clipboard holds no text");
    std::string out(text);
    g_free(text);
    return out;
  });
}

Status GtkClipboard::write_clipboard_text(const std::string& text) {
  return on_main<Status>(std::this_thread::get_id() == main_thread_, [text]() -> Status {
    ::GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return fail("clipboard", "no clipboard on this display");
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    return {};
  });
}

Result<std::unique_ptr<ClipboardWatch>> GtkClipboard::watch_clipboard() {
  return x11::open_xfixes_clipboard_watch();
}

}  // namespace qarn::platform::gtk
