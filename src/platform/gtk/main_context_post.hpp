#pragma once
// Work handed to the event-loop thread. g_main_context_invoke is not used:
// called from another thread while the loop thread is between iterations
// (before the loop starts, after it ends, or while a test pumps it), it
// takes the context and runs the work on the calling thread, so GTK, X11 and
// WebKit calls raced the loop thread, and a nested loop in that work (a
// clipboard read) kept the context from the loop thread for good.
#include <glib.h>

#include <functional>
#include <utility>

namespace qarn::platform::gtk {

// Queues fn on the default main context; it runs on whichever thread
// iterates that context, the event-loop thread.
inline void post_to_default_context(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_set_static_name(source, "qarn: posted work");
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace qarn::platform::gtk
