#include "platform/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <future>

#include "platform/x11/x11_clipboard_watch.hpp"

namespace qarn::platform::gtk {

namespace {

// Runs fn on the default main context's thread and waits for its result.
template <class R>
R on_main(std::function<R()> fn) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) return fn();
  struct Job {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto fut = job->done.get_future();
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  return fut.get();
}

}  // namespace

Result<std::string> GtkClipboard::read_clipboard_text() {
  return on_main<Result<std::string>>([]() -> Result<std::string> {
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
  return on_main<Status>([text]() -> Status {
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
