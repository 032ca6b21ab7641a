/*
 * Decides what happens when a window is resized, closed, destroyed or changes focus. A resize
 * stamps the time in the shared flags, and a loss of focus schedules a delayed check, which reads
 * flags, focus and visibility afresh because all of them may have changed during the delay. When
 * main loses focus to the flyout it stays open; once the flyout loses focus in turn,
 * flyout_closed_check decides about both windows. A failed visibility or focus query on the window
 * being checked leaves that window as it is.
 */
#include "windows/window_events.hpp"

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/life_guard.hpp"
#include "core/window_labels.hpp"
#include "platform/scheduler.hpp"
#include "windows/overlays.hpp"
#include "windows/upcalls.hpp"

namespace qarn {

namespace {

using platform::Window;
using platform::WindowEvent;

std::int64_t now_ms(App& app) { return app.scheduler().system_now_ms(); }

// Copies the upcall and runs it as a scheduler task, so the destroy event is not held up by the
// reload.
void restore_shortcuts(App& app) {
  auto reload = window_upcalls(app).reload_shortcuts;
  if (!reload) return;
  app.scheduler().spawn_task([&app, reload = std::move(reload)] { reload(app); });
}

// A check that cannot get its thread is skipped; nothing else depends on it.
void check_later(App& app, int delay_ms, std::function<void()> fn) {
  run_later_while_alive(app, app_life_guard<struct WindowCheckTag>(app), delay_ms, std::move(fn));
}

bool has_focus(const std::shared_ptr<Window>& w) {
  if (!w) return false;
  auto f = w->is_focused();
  return f && *f;
}

// Needs a non-null window, unlike has_focus, so callers test the pointer first.
bool is_visible(const std::shared_ptr<Window>& w) {
  auto v = w->is_visible();
  return v && *v;
}

// With a last resize at 1000, a time of 1399 counts as recent (399 < 400) and 1400 does not. A
// stored 0 means no resize was recorded.
bool resized_recently_at(App& app, std::int64_t now) {
  std::uint64_t last = app.flags().focus_debounce_ms.load();
  if (last == 0) return false;
  // A time before 1970 cannot be compared with the stamp; it counts as recent, which keeps main
  // open.
  if (now < 0) return true;
  auto n = static_cast<std::uint64_t>(now);
  // A clock set back behind the stamp gives 0 instead of wrapping, so it also counts as recent.
  std::uint64_t diff = n > last ? n - last : 0;
  return diff < static_cast<std::uint64_t>(kResizeQuietMs);
}

bool held_or_dragged(App& app) {
  const AppFlags& f = app.flags();
  return f.sticky.load() || f.keep_open.load() || f.dragging.load();
}

}  // namespace

// Leaves out the dragging flag, which held_or_dragged adds.
bool main_held_open(App& app) { return app.flags().sticky.load() || app.flags().keep_open.load(); }

bool resized_recently(App& app, std::int64_t now_ms) { return resized_recently_at(app, now_ms); }

void main_autohide_check(App& app, const std::shared_ptr<Window>& window) {
  const bool flyout_focused = has_focus(find_window(app, labels::kFlyout));
  if (held_or_dragged(app)) return;
  if (flyout_focused || resized_recently_at(app, now_ms(app))) return;
  auto visible = window->is_visible();
  if (!visible || !*visible) return;
  auto focused = window->is_focused();
  if (!focused || *focused) return;
  (void)window->hide();
}

void flyout_closed_check(App& app, const std::shared_ptr<Window>& flyout) {
  auto focused = flyout->is_focused();
  // Focus may have returned to the flyout during the delay; it then stays open.
  if (!focused || *focused) return;
  auto visible = flyout->is_visible();
  if (!visible || !*visible) return;
  (void)flyout->hide();
  (void)emit_event(app, "flyout-closed", nullptr);
  // Focus on one of the program's own windows means the user is still at work in it, so main
  // stays.
  for (std::string_view label : {labels::kMain, labels::kSettings, labels::kHistory, labels::kUpdater, labels::kSniper,
                                 labels::kScreenTranslate, labels::kFlyout})
    if (has_focus(find_window(app, label))) return;
  auto main = find_window(app, labels::kMain);
  if (!main) return;
  if (!is_visible(main)) return;
  if (main_held_open(app)) return;
  (void)main->hide();
}

void handle_window_event(App& app, const std::shared_ptr<Window>& window, WindowEvent& event) {
  const std::string& label = window->label();
  switch (event.kind) {
    case WindowEvent::Kind::Resized: {
      std::int64_t now = now_ms(app);
      // A negative time is stored as 0, the mark for no resize.
      app.flags().focus_debounce_ms.store(now < 0 ? 0 : static_cast<std::uint64_t>(now));
      return;
    }
    case WindowEvent::Kind::CloseRequested:
      // Only main survives a close request; for other labels the close goes ahead.
      if (label == labels::kMain) {
        (void)window->hide();
        event.prevent_close = true;
      }
      return;
    case WindowEvent::Kind::Destroyed:
      forget_overlay_backdrop(app, label);
      if (label != labels::kMain) restore_shortcuts(app);
      if (label == labels::kSniper || label == labels::kScreenTranslate) drop_overlay_frame(app, label);
      return;
    case WindowEvent::Kind::Focused:
      // Gaining focus ends a drag, so that a flag left set cannot keep main open at the next loss
      // of focus.
      app.flags().dragging.store(false);
      return;
    case WindowEvent::Kind::Unfocused:
      break;
    default:
      return;
  }

  // Focus lost.
  if (label == labels::kFlyout) {
    // The lambda holds the shared pointer, so the Window object outlives the delay.
    check_later(app, kFlyoutCheckDelayMs, [&app, window] { flyout_closed_check(app, window); });
    return;
  }
  if (label == labels::kSniper || label == labels::kHistory || label == labels::kUpdater ||
      label == labels::kSettings || label == labels::kScreenTranslate)
    return;
  if (label == labels::kMain) {
    // The start is kept in whole seconds: started at 100, a loss of focus at 102 is ignored (2 <
    // 3) and one at 103 counts. Without the state there is no grace.
    if (auto start = app.state<AppStartTime>()) {
      std::int64_t now = now_ms(app);
      std::uint64_t now_s = now < 0 ? 0 : static_cast<std::uint64_t>(now) / 1000;
      // Unsigned: a clock set back before the start ends the grace.
      if (now_s - start->seconds < kStartGraceSeconds) return;
    }
  }
  // main_autohide_check repeats these tests after the delay; here they avoid scheduling a check
  // that is already pointless.
  if (held_or_dragged(app)) return;
  if (resized_recently_at(app, now_ms(app))) return;
  auto visible = window->is_visible();
  if (!visible || !*visible) return;
  check_later(app, kAutoHideDelayMs, [&app, window] { main_autohide_check(app, window); });
}

}  // namespace qarn
