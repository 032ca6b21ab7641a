#include "windows/window_commands.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/life_guard.hpp"
#include "core/window_labels.hpp"
#include "platform/capture.hpp"
#include "platform/web_process.hpp"
#include "platform/window.hpp"
#include "windows/flyout.hpp"
#include "windows/overlays.hpp"
#include "windows/restart.hpp"
#include "windows/upcalls.hpp"
#include "windows/webview_recovery.hpp"
#include "windows/window_registry.hpp"

namespace qarn::commands {

namespace {

void show_and_focus(const std::shared_ptr<platform::Window>& w) {
  (void)w->show();
  (void)w->set_focus();
}

}  // namespace

void start_recognition_warmup(App& app) {
  if (auto start = window_upcalls(app).warm_up_recognition) start(app);
}

namespace {

Answer null_or(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return Json(nullptr);
}

}  // namespace

namespace {

bool cuts_from_picture(App& app) {
  auto* screen = app.platform().screen;
  return screen && screen->cuts_from_overlay_picture();
}

// As a failed snipe says it: `main` comes up with the failure as its
// recognition error.
void tell_main_snipe_failed(App& app, const std::string& error) {
  auto main = find_window(app, labels::kMain);
  if (!main) return;
  show_and_focus(main);
  (void)emit_event(app, "ocr-result",
                   Json{{"full_text", "OCR Error: " + error},
                        {"segments", Json::array()},
                        {"scale_factor", 1.0},
                        {"failed", true}});
}

// What the user types from the shortcut until the overlay has the focus
// is the overlay's, not the window's under it: the keyboard is held.
std::unique_ptr<platform::KeyboardHold> hold_keyboard(App& app) {
  auto* screen = app.platform().screen;
  return screen ? screen->hold_keyboard() : nullptr;
}

// Last, once the overlay is on its way: an Escape typed while the keyboard
// was held closes it, as its own would.
void close_if_escaped(std::unique_ptr<platform::KeyboardHold>& hold, const std::shared_ptr<platform::Window>& w) {
  if (hold && hold->end()) (void)w->destroy();
}

}  // namespace

Status open_sniper(App& app, const std::shared_ptr<platform::Window>& leaving) {
  auto hold = hold_keyboard(app);
  // Ours go before the picture is taken and stay away while the user
  // frames the text.
  auto aside = own_picture_windows(app);
  aside.push_back(leaving);
  step_aside(app, aside);
  // The picture is taken before the window exists, so its page finds it
  // however fast it loads.
  const auto display = overlay_display(app);
  // Where the snipe is cut from the overlay's picture, an overlay without
  // one could only show a blank screen: `main` says why instead.
  auto picture = prepare_overlay_backdrop(app, labels::kSniper, display);
  if (!picture && cuts_from_picture(app)) {
    tell_main_snipe_failed(app, picture.error().text);
    return std::unexpected(picture.error());
  }
  auto w = QARN_TRY(ensure_window(app, labels::kSniper));
  (void)w->set_backdrop(picture ? std::move(*picture) : nullptr);
  if (display) place_overlay(*w, *display);
  show_and_focus(w);
  (void)emit_event(app, "snipe-start", nullptr);
  start_recognition_warmup(app);
  watch_overlay_page(app, labels::kSniper);
  close_if_escaped(hold, w);
  return {};
}

Status open_screen_capture_choice(App& app) {
  auto hold = hold_keyboard(app);
  auto w = QARN_TRY(ensure_window(app, labels::kScreenTranslate));
  // The chooser, still up from the last time, is not in its own picture
  // either.
  step_aside(app, own_picture_windows(app));
  const auto display = overlay_display(app);
  // The page fetches its picture anew when it hears the event below.
  // A failed picture is said by the overlay once a capture is chosen.
  auto picture = prepare_overlay_backdrop(app, labels::kScreenTranslate, display);
  (void)w->set_backdrop(picture ? *picture : nullptr);
  if (display) place_overlay(*w, *display);
  show_and_focus(w);
  (void)emit_event(app, "screen-capture-choice-start", nullptr);
  start_recognition_warmup(app);
  watch_overlay_page(app, labels::kScreenTranslate);
  close_if_escaped(hold, w);
  return {};
}

namespace {

// A window made for the ask loads its page after it was asked for: shown at
// once, it takes the user's clicks before its page can (its close button
// among them) and loses them; shown once its view is only in the document,
// it shows an empty box until the first frame is drawn (a page loaded cold
// takes a while). It shows once its page answers that its view is drawn,
// or after the longest wait at the latest (a page that cannot draw its view
// still shows its window).
constexpr int kDrawnPollMs = 40;
constexpr int kShowUndrawnAfterMs = 4000;

struct ShowOnce {
  std::atomic<bool> done{false};
};

// The shows still waiting for a page to draw, by window: a window that
// steps aside for an overlay's picture drops its own, which would bring it
// back into the picture or over the overlay.
struct PendingShows {
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<platform::Window>, std::weak_ptr<ShowOnce>>> pending;
};

struct MainPaintedOnce {
  std::atomic<bool> done{false};
};

// Decided and shown in one turn of the event loop, where the hides run too:
// a window dropped meanwhile is either not shown, or shown before its hide.
void show_once(App& app, const std::shared_ptr<ShowOnce>& once, const std::shared_ptr<platform::Window>& w) {
  auto* host = app.platform().windows;
  if (!host || once->done) return;
  host->post_to_main([once, w] {
    if (!once->done.exchange(true)) show_and_focus(w);
  });
}

void note_pending_show(App& app, const std::shared_ptr<platform::Window>& w, const std::shared_ptr<ShowOnce>& once) {
  auto p = app.state_or_create<PendingShows>();
  std::lock_guard lock(p->mutex);
  std::erase_if(p->pending, [](const auto& e) { return e.first.expired() || e.second.expired(); });
  p->pending.emplace_back(w, once);
}

void poll_drawn(App& app, const std::weak_ptr<platform::Window>& weak, const std::shared_ptr<ShowOnce>& once,
                const std::shared_ptr<LifeGuard>& alive) {
  (void)post_while_alive(app, alive, [&app, weak, once, alive] {
    auto* watch = app.platform().web_process;
    auto w = weak.lock();
    if (once->done || !w || !watch) return;
    watch->probe_drawn(w, [&app, weak, once, alive](bool drawn) {
      auto asked = weak.lock();
      if (!asked || once->done) return;
      if (drawn) {
        show_once(app, once, asked);
        return;
      }
      run_later_while_alive(app, alive, kDrawnPollMs,
                            [&app, weak, once, alive] { poll_drawn(app, weak, once, alive); });
    });
  });
}

void show_when_drawn(App& app, const std::shared_ptr<platform::Window>& w) {
  auto once = std::make_shared<ShowOnce>();
  if (!app.platform().web_process) {
    show_once(app, once, w);
    return;
  }
  note_pending_show(app, w, once);
  std::shared_ptr<LifeGuard> alive = app_life_guard<struct ShowWhenDrawnTag>(app);
  std::weak_ptr<platform::Window> weak = w;
  run_later_while_alive(app, alive, kShowUndrawnAfterMs, [&app, weak, once] {
    if (auto asked = weak.lock()) show_once(app, once, asked);
  });
  poll_drawn(app, weak, once, alive);
}

// `main` and `history` stay above every other window, so a window opened
// while they are up would open under them and have its middle covered: they
// step aside, as they do for the updater. History is above Settings' layer
// too, so it steps aside for Settings but not for itself.
Status open_in_front(App& app, std::string_view label, std::initializer_list<std::string_view> above) {
  auto w = QARN_TRY(ensure_window(app, label));
  reload_held_now(app, std::string(label));
  for (std::string_view other : above)
    if (auto a = find_window(app, other)) (void)a->hide();
  show_when_drawn(app, w);
  return {};
}

}  // namespace

void drop_pending_show(App& app, const platform::Window& w) {
  auto p = app.state<PendingShows>();
  if (!p) return;
  std::lock_guard lock(p->mutex);
  std::erase_if(p->pending, [&w](const auto& e) {
    auto window = e.first.lock();
    auto once = e.second.lock();
    if (!window || !once) return true;
    if (window.get() != &w) return false;
    once->done.store(true);
    return true;
  });
}

namespace {

// wait_for_draw: shown once its page has drawn (or after the bound of a
// page that does not), as it is at its start.
void place_and_show_main(App& app, const std::shared_ptr<platform::Window>& main, bool wait_for_draw) {
  const bool page_gone = reload_held_now(app, std::string(labels::kMain));
  // A hidden main the user never placed opens on the display that holds the
  // pointer, not where the window system would centre it (the primary).
  if (!main->is_visible().value_or(true) && !app.flags().main_placed_by_user.load()) {
    auto margin = [](std::uint32_t room, std::uint32_t used) {
      return static_cast<std::int32_t>(room > used ? (room - used) / 2 : 0);
    };
    if (const auto d = pointer_display(app)) {
      if (auto size = main->outer_size())
        (void)main->set_position({d->x + margin(d->width, size->width), d->y + margin(d->height, size->height)});
    }
  }
  // A page that is gone would show as an empty box: main comes once its
  // page is back.
  if (page_gone || wait_for_draw) {
    show_when_drawn(app, main);
  } else {
    show_and_focus(main);
  }
}

}  // namespace

void show_main_where_user_works(App& app, const std::shared_ptr<platform::Window>& main) {
  place_and_show_main(app, main, false);
}

void show_main_for_launch(App& app) {
  // At the start a launch may come before main's page has drawn: shown
  // then, main would be an empty box.
  if (auto main = find_window(app, labels::kMain)) place_and_show_main(app, main, true);
}

namespace {

// The width last asked of main: until the window system has carried it
// out, main still measures the one before, and a second ask of the same
// width would move it once more.
struct MainAskedWidth {
  std::mutex mutex;
  std::optional<std::uint32_t> width;
};

}  // namespace

Status resize_from_page(App& app, platform::Window& window, platform::PhysicalSize size) {
  if (window.label() != labels::kMain || app.flags().main_placed_by_user.load()) return window.set_size(size);
  std::optional<std::uint32_t> before;
  {
    auto asked = app.state_or_create<MainAskedWidth>();
    std::lock_guard lock(asked->mutex);
    before = asked->width;
    asked->width = size.width;
  }
  if (!before)
    if (auto measured = window.outer_size()) before = measured->width;
  const auto at = window.outer_position();
  QARN_TRY_STATUS(window.set_size(size));
  if (!before || !at || *before == size.width) return {};
  const auto shift = (static_cast<std::int64_t>(*before) - static_cast<std::int64_t>(size.width)) / 2;
  return window.set_position({static_cast<std::int32_t>(at->x + shift), at->y});
}

Status open_history_window(App& app) { return open_in_front(app, labels::kHistory, {labels::kMain}); }

Status open_settings_window(App& app) {
  return open_in_front(app, labels::kSettings, {labels::kMain, labels::kHistory});
}

void apply_main_always_on_top(App& app, bool on) {
  auto main = find_window(app, labels::kMain);
  if (!main) return;
  auto* host = app.platform().windows;
  if (host->on_main_thread()) {
    (void)main->set_always_on_top(on);
  } else {
    host->post_to_main([main, on] { (void)main->set_always_on_top(on); });
  }
}

Answer start_drag(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  call.app.flags().dragging.store(true);
  if (w->label() == labels::kMain) call.app.flags().main_placed_by_user.store(true);
  if (auto s = w->start_dragging(); !s) {
    call.app.flags().dragging.store(false);
    return std::unexpected(std::move(s).error());
  }
  return Json(nullptr);
}

Answer get_sticky_state(App& app) { return Json(app.flags().sticky.load()); }

Answer toggle_sticky(App& app) {
  bool now = !app.flags().sticky.load();
  app.flags().sticky.store(now);
  return Json(now);
}

Answer show_main_window(App& app) {
  if (!app.flags().show_on_ready.load()) return Json(nullptr);
  auto main = find_window(app, labels::kMain);
  if (!main) return Json(nullptr);
  show_main_where_user_works(app, main);
  // An update offered at start may have come up before main's page first
  // painted: main (above every window) would now cover it, so the offer
  // comes back in front, that once. Main's page paints again after each
  // exit of its web process, and by then the user has had the offer: one
  // minimised stays so, and one in front taking the focus would hide main.
  if (app.state_or_create<MainPaintedOnce>()->done.exchange(true)) return Json(nullptr);
  if (auto updater = find_window(app, labels::kUpdater); updater && updater->is_visible().value_or(false))
    show_and_focus(updater);
  return Json(nullptr);
}

std::optional<Answer> restart_app(App& app) {
  // The new process takes over the single-instance lock (app/single_instance).
  if (auto restarted = restart_application(app); !restarted) return Answer(fail("restart_app", restarted.error()));
  return std::nullopt;
}

Answer close_window(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  return null_or(w->destroy());
}

Answer minimize_window(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  return null_or(w->minimize());
}

Answer hide_window(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  call.app.flags().sticky.store(false);
  call.app.flags().dragging.store(false);
  return null_or(w->hide());
}

Answer choose_snipe_capture(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  // Hidden by the opening, before the snipe overlay's picture is taken.
  return null_or(open_sniper(call.app, w));
}

Answer start_screen_capture_choice(App& app) { return null_or(open_screen_capture_choice(app)); }

Answer start_snipe(App& app) { return null_or(open_sniper(app)); }

Answer open_updater(App& app) {
  for (std::string_view label : {labels::kMain, labels::kSettings, labels::kHistory})
    if (auto w = find_window(app, label)) (void)w->hide();
  auto updater = QARN_TRY(ensure_window(app, labels::kUpdater));
  // Asked for: a reload the crash-loop guard holds runs now, and a page
  // that is gone shows once it is back.
  if (reload_held_now(app, std::string(labels::kUpdater))) {
    show_when_drawn(app, updater);
  } else {
    show_and_focus(updater);
  }
  (void)emit_event(app, "trigger-update-check", nullptr);
  return Json(nullptr);
}

Answer open_history(App& app) { return null_or(open_history_window(app)); }

Answer open_settings(App& app) { return null_or(open_settings_window(app)); }

namespace {

Reply cmd_show_flyout(const CommandCall& c) {
  auto r = QARN_TRY(command_arg_rect(c));
  auto payload = QARN_TRY(command_arg_json(c, "payload"));
  return qarn::show_flyout(c.app, r.x, r.y, r.width, r.height, std::move(payload));
}

}  // namespace

}  // namespace qarn::commands

namespace qarn {

using namespace commands;

constinit const CommandRows<kWindowCommandCount> kWindowCommandRows = {{
    {"start_drag", RunOn::Worker, &with_call<start_drag>},
    {"get_sticky_state", RunOn::Worker, &with_app<get_sticky_state>},
    {"toggle_sticky", RunOn::Worker, &with_app<toggle_sticky>},
    {"show_main_window", RunOn::Worker, &with_app<show_main_window>},
    {"restart_app", RunOn::Worker, &with_app<restart_app>},
    {"close_window", RunOn::Worker, &with_call<close_window>},
    {"minimize_window", RunOn::Worker, &with_call<minimize_window>},
    {"hide_window", RunOn::Worker, &with_call<hide_window>},
    {"choose_snipe_capture", RunOn::Worker, &with_call<choose_snipe_capture>},
    {"start_screen_capture_choice", RunOn::Worker, &with_app<start_screen_capture_choice>},
    {"start_snipe", RunOn::Worker, &with_app<start_snipe>},
    {"open_updater", RunOn::Worker, &with_app<open_updater>},
    {"open_history", RunOn::Worker, &with_app<open_history>},
    {"open_settings", RunOn::Worker, &with_app<open_settings>},
    {"get_flyout_content", RunOn::Worker, &with_app<qarn::get_flyout_content>},
    {"hide_flyout", RunOn::Worker, &with_app<qarn::hide_flyout>},
    {"show_flyout", RunOn::Worker, &cmd_show_flyout},
}};

}  // namespace qarn
