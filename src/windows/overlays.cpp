#include "windows/overlays.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "core/app.hpp"
#include "core/life_guard.hpp"
#include "core/window_labels.hpp"
#include "image/encode.hpp"
#include "platform/capture.hpp"
#include "platform/scheduler.hpp"
#include "platform/web_process.hpp"
#include "platform/window.hpp"
#include "util/line_sink.hpp"
#include "windows/window_commands.hpp"

namespace qarn {

namespace {

constexpr std::string_view kOverlayLabels[] = {labels::kSniper, labels::kScreenTranslate};

bool is_overlay(std::string_view label) {
  for (auto l : kOverlayLabels)
    if (l == label) return true;
  return false;
}

OverlayBackdrops& backdrops(App& app) { return *app.state_or_create<OverlayBackdrops>(); }

void keep(App& app, std::string_view label, std::optional<std::shared_future<OverlayBackdrops::Picture>> picture) {
  auto& b = backdrops(app);
  std::lock_guard lock(b.mutex);
  if (picture) {
    b.pictures.insert_or_assign(std::string(label), std::move(*picture));
  } else if (auto it = b.pictures.find(label); it != b.pictures.end()) {
    b.pictures.erase(it);
  }
}

std::shared_future<OverlayBackdrops::Picture> ready(OverlayBackdrops::Picture picture) {
  std::promise<OverlayBackdrops::Picture> p;
  p.set_value(std::move(picture));
  return p.get_future().share();
}

OverlayBackdrops::Picture jpeg_of(std::string_view label, const platform::CapturedImage& pixels) {
  auto jpeg = encode_jpeg(pixels);
  if (!jpeg) {
    stderr_line("[overlay] no backdrop for " + std::string(label) + ": " + jpeg.error().text);
    return nullptr;
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
}

void close_unanswered(App& app, const std::shared_ptr<platform::Window>& window, std::string_view why) {
  if (find_window(app, window->label()) != window) return;
  stderr_line("[overlay] the " + window->label() + " page " + std::string(why) + "; the overlay is closed");
  (void)window->destroy();
}

// One probe of the overlay's page, `waited_ms` after it opened: a page that
// does not answer is hung and closed at once; one that answers without its
// view is still loading (a busy machine) and is asked again, up to its
// bound.
void probe_overlay_page(App& app, const std::weak_ptr<platform::Window>& weak,
                        const std::shared_ptr<LifeGuard>& alive, int waited_ms) {
  auto shown = weak.lock();
  auto* watch = app.platform().web_process;
  if (!shown || !app.platform().windows || !watch) return;
  auto answered = std::make_shared<std::atomic<int>>(0);  // 0 waiting, 1 up, 2 loading, 3 no answer
  (void)app.scheduler().post([&app, shown, weak, watch, answered, alive, waited_ms] {
    if (alive->gone) return;  // the loop thread is the one that ends the application
    watch->probe_view(shown, [&app, weak, answered, alive, waited_ms](bool up) {
      int waiting = 0;
      if (!answered->compare_exchange_strong(waiting, up ? 1 : 2) || up) return;
      auto still = weak.lock();
      if (!still) return;
      if (waited_ms >= kOverlayLoadingMostMs) {
        close_unanswered(app, still, "did not come up");
        return;
      }
      run_later_while_alive(app, alive, kOverlayReprobeMs, [&app, weak, alive, waited_ms] {
        probe_overlay_page(app, weak, alive, waited_ms + kOverlayReprobeMs);
      });
    });
  });
  run_later_while_alive(app, alive, kOverlayProbeWaitMs, [&app, weak, alive, answered] {
    int waiting = 0;
    if (!answered->compare_exchange_strong(waiting, 3)) return;
    auto still = weak.lock();
    if (!still || !app.platform().windows) return;
    (void)app.scheduler().post([&app, still, alive] {
      if (!alive->gone) close_unanswered(app, still, "did not answer");
    });
  });
}

}  // namespace

void step_aside(App& app, const std::vector<std::shared_ptr<platform::Window>>& windows, bool for_picture) {
  std::vector<std::shared_ptr<platform::Window>> up;
  std::vector<platform::ScreenRect> covered;
  for (const auto& w : windows) {
    if (!w || std::find(up.begin(), up.end(), w) != up.end()) continue;
    up.push_back(w);
    if (!w->is_visible().value_or(true)) continue;
    auto at = w->outer_position();
    auto size = w->outer_size();
    if (at && size)
      covered.push_back({at->x, at->y, static_cast<std::int32_t>(std::min<std::uint32_t>(size->width, INT32_MAX)),
                         static_cast<std::int32_t>(std::min<std::uint32_t>(size->height, INT32_MAX))});
  }
  auto* screen = app.platform().screen;
  // Where the picture is a request to the desktop, its compositor draws it
  // from what it has composed: ours, hidden or closed just now (the last
  // snipe's overlay), must have left its frame first.
  const bool desktop_picture = screen && screen->has_compositor() && screen->cuts_from_overlay_picture();
  if (up.empty() && !desktop_picture) return;
  // Every one is hidden, shown or not: one that is on its way up is not
  // shown yet.
  // A show waiting for its page to draw would bring one back into the
  // picture or over the overlay: dropped before the hides.
  for (const auto& w : up) commands::drop_pending_show(app, *w);
  auto hide = [&up] {
    for (const auto& w : up) (void)w->hide();
  };
  if (!screen || !for_picture) {
    hide();
    return;
  }
  if (desktop_picture) {
    hide();
    // The desktop draws the picture from the frame it composed last, which
    // must be one without ours.
    screen->flush_compositor();
    (void)app.scheduler().sleep(std::chrono::milliseconds(kComposedWaitMs));
    return;
  }
  // Without a compositor the windows under ours draw what they covered;
  // with one the compositor draws it, once it has seen them go.
  screen->redraw_after(hide, covered, std::chrono::milliseconds(kRedrawWaitMs));
}

std::vector<std::shared_ptr<platform::Window>> own_picture_windows(App& app, std::string_view keep) {
  std::vector<std::shared_ptr<platform::Window>> out;
  for (auto label : kOwnPictureWindows)
    if (label != keep)
      if (auto w = find_window(app, label)) out.push_back(std::move(w));
  return out;
}

std::optional<platform::ScreenDisplay> overlay_display(App& app) {
  auto* screen = app.platform().screen;
  if (!screen) return std::nullopt;
  auto displays = screen->list_displays();
  if (!displays || displays->empty()) return std::nullopt;
  auto at = screen->working_point();
  if (!at) return displays->front();
  return platform::overlay_place(*displays, *at);
}

std::optional<platform::ScreenDisplay> pointer_display(App& app) {
  auto* screen = app.platform().screen;
  if (!screen) return std::nullopt;
  auto displays = screen->list_displays();
  if (!displays || displays->empty()) return std::nullopt;
  auto pointer = screen->pointer_position();
  return (*displays)[pointer ? platform::display_at(*displays, pointer->x, pointer->y) : 0];
}

void place_overlay(platform::Window& window, const platform::ScreenDisplay& d) {
  (void)window.set_position({d.x, d.y});
  (void)window.set_size({d.width, d.height});
}

Result<std::shared_ptr<const platform::CapturedImage>> prepare_overlay_backdrop(
    App& app, std::string_view label, const std::optional<platform::ScreenDisplay>& display) {
  auto* screen = app.platform().screen;
  drop_overlay_frame(app, label);
  if (!screen || !display) {
    keep(app, label, std::nullopt);
    return std::shared_ptr<const platform::CapturedImage>();
  }
  const auto& d = *display;
  auto pixels = platform::capture_display_area(*screen, d, 0, 0, d.width, d.height);
  if (!pixels) {
    stderr_line("[overlay] no backdrop for " + std::string(label) + ": " + pixels.error().text);
    keep(app, label, std::nullopt);
    return std::unexpected(pixels.error());
  }
  auto frame = std::make_shared<const platform::CapturedImage>(std::move(*pixels));
  {
    auto& b = backdrops(app);
    std::lock_guard lock(b.mutex);
    b.frames.insert_or_assign(std::string(label), OverlayBackdrops::Frame{d, frame});
  }
  // A desktop that draws at a scale gives more pixels than the display has:
  // snipes are cut from all of them, the overlay shows them at its size.
  auto shown = frame;
  if (frame->width != d.width || frame->height != d.height) {
    auto fitted = platform::fit_to_display(*frame, d);
    shown = fitted ? std::make_shared<const platform::CapturedImage>(std::move(*fitted)) : nullptr;
  }
  auto picture = shown ? jpeg_of(label, *shown) : nullptr;
  if (!picture) {
    keep(app, label, std::nullopt);
    return std::shared_ptr<const platform::CapturedImage>();
  }
  keep(app, label, ready(std::move(picture)));
  return shown;
}

std::optional<OverlayBackdrops::Frame> take_overlay_frame(App& app, std::string_view label) {
  auto& b = backdrops(app);
  std::lock_guard lock(b.mutex);
  auto it = b.frames.find(label);
  if (it == b.frames.end() || !it->second.pixels) return std::nullopt;
  auto frame = std::move(it->second);
  b.frames.erase(it);
  return frame;
}

void drop_overlay_frame(App& app, std::string_view label) {
  auto& b = backdrops(app);
  std::lock_guard lock(b.mutex);
  if (auto it = b.frames.find(label); it != b.frames.end()) b.frames.erase(it);
}

void keep_overlay_backdrop(App& app, std::string_view label, platform::CapturedImage display_picture) {
  auto done = std::make_shared<std::promise<OverlayBackdrops::Picture>>();
  keep(app, label, done->get_future().share());
  auto pixels = std::make_shared<const platform::CapturedImage>(std::move(display_picture));
  if (auto w = find_window(app, label)) (void)w->set_backdrop(pixels);
  try {
    app.scheduler().spawn_blocking(
        [done, pixels, label = std::string(label)] { done->set_value(jpeg_of(label, *pixels)); });
  } catch (const std::system_error&) {
    // No thread for it: encoded here instead.
    done->set_value(jpeg_of(label, *pixels));
  }
}

void forget_overlay_backdrop(App& app, std::string_view label) {
  if (!is_overlay(label)) return;
  if (auto b = app.state<OverlayBackdrops>()) {
    std::lock_guard lock(b->mutex);
    if (auto it = b->pictures.find(label); it != b->pictures.end()) b->pictures.erase(it);
  }
}

std::optional<std::string> backdrop_label(std::string_view path) {
  if (!path.starts_with(kBackdropPathPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kBackdropPathPrefix.size());
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!is_overlay(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<Result<platform::ServedPage>> serve_overlay_backdrop(App& app, std::string_view path) {
  if (!path.starts_with(kBackdropPathPrefix)) return std::nullopt;
  auto label = backdrop_label(path);
  if (!label) return Result<platform::ServedPage>(fail("no such backdrop"));
  std::shared_future<OverlayBackdrops::Picture> pending;
  {
    auto& b = backdrops(app);
    std::lock_guard lock(b.mutex);
    if (auto it = b.pictures.find(*label); it != b.pictures.end()) pending = it->second;
  }
  OverlayBackdrops::Picture picture;
  try {
    if (pending.valid() && app.scheduler().wait_for(std::chrono::milliseconds(kBackdropWaitMs), [&](auto d) {
          return pending.wait_for(d) == std::future_status::ready;
        }))
      picture = pending.get();
  } catch (const std::future_error&) {
    // Its encoding never ran (the pool had ended): no picture.
  }
  // With a compositor there is none, and the page stays transparent.
  if (!picture) return Result<platform::ServedPage>(fail("no backdrop for " + *label));
  platform::ServedPage page;
  page.content_type = "image/jpeg";
  page.body = *picture;
  return Result<platform::ServedPage>(std::move(page));
}

void watch_overlay_page(App& app, std::string_view label) {
  auto window = find_window(app, label);
  if (!window) return;
  std::weak_ptr<platform::Window> weak = window;
  std::shared_ptr<LifeGuard> alive = app_life_guard<struct OverlayWatchTag>(app);
  // Without its thread the check is skipped; Escape still reaches the window.
  run_later_while_alive(app, alive, kOverlayAnswerMs,
                        [&app, weak, alive] { probe_overlay_page(app, weak, alive, kOverlayAnswerMs); });
}

}  // namespace qarn
