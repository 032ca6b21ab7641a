/*
 * Starts the desktop's default handler for a link and learns whether it fails right away.
 * launch_uri_handler puts a child watch on each started process, and the watch holds its own share
 * of the caller's HandlerEnd. When a process ends, the watch stores its wait status under the
 * mutex and wakes handler_outcome, which must wait off the event loop so that the watch can run.
 */
#include "platform/gtk/gtk_opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

namespace qarn::platform::gtk {

namespace {

// Takes over err and frees it, so the message is copied out first; a null err gives otherwise.
std::string error_text(GError* err, const char* otherwise) {
  std::string text = err && err->message ? err->message : otherwise;
  if (err) g_error_free(err);
  return text;
}

void on_handler_end(GPid pid, gint wait_status, gpointer data) {
  auto* end = static_cast<std::shared_ptr<HandlerEnd>*>(data);
  {
    std::lock_guard lock((*end)->mutex);
    // The first of several processes (one per link) to end with an error says it.
    if (!(*end)->wait_status || (*end)->wait_status == 0) (*end)->wait_status = wait_status;
  }
  (*end)->ended.notify_all();
  g_spawn_close_pid(pid);
}

void on_handler_started(GDesktopAppInfo*, GPid pid, gpointer data) {
  // The watch reaps the process, so none is left behind however it ends.
  auto* end = new std::shared_ptr<HandlerEnd>(*static_cast<std::shared_ptr<HandlerEnd>*>(data));
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, on_handler_end, end,
                         [](gpointer p) { delete static_cast<std::shared_ptr<HandlerEnd>*>(p); });
}

}  // namespace

Status launch_uri_handler(const std::string& uri, const std::shared_ptr<HandlerEnd>& end) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  GAppInfo* info = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (!info || !G_IS_DESKTOP_APP_INFO(info)) {
    // No desktop entry to start as a process of ours: GIO opens it as it can.
    if (info) g_object_unref(info);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
      return fail("open url", error_text(err, "no handler"));
    return {};
  }
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  auto held = end;
  GError* err = nullptr;
  // DO_NOT_REAP_CHILD leaves the ended process to our watch; without it GLib would reap it and
  // on_handler_end would have no status to tell.
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(info), &uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      nullptr, nullptr, on_handler_started, &held, &err);
  g_object_unref(info);
  if (!started) return fail("open url", error_text(err, "the handler could not be started"));
  return {};
}

Status handler_outcome(HandlerEnd& end, std::chrono::milliseconds grace) {
  std::unique_lock lock(end.mutex);
  // Running out of grace counts as success; an end that came before the wait is seen at once.
  if (!end.ended.wait_for(lock, grace, [&] { return end.wait_status.has_value(); })) return {};
  GError* err = nullptr;
  // False for a non-zero exit or a death by signal: exit code 1 arrives as wait status 256 and
  // becomes the error.
  if (g_spawn_check_wait_status(*end.wait_status, &err)) return {};
  return fail("open url", fmt::format("the handler ended at once with an error: {}", error_text(err, "failed")));
}

}  // namespace qarn::platform::gtk
