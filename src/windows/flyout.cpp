/*
 * Shows a flyout window inside a monitor's bounds and gives its page the content to draw.
 * show_flyout stores the payload in a state shared through the App and also sends it as an event;
 * get_flyout_content answers the stored payload on request, and hide_flyout drops it. Each access
 * to the payload holds the state's lock.
 */
#include "windows/flyout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/events.hpp"
#include "core/window_labels.hpp"
#include "windows/window_registry.hpp"

namespace qarn {

namespace {

// The payload the flyout draws, kept until it is hidden; owned by the
// application handle.
struct FlyoutState {
  std::mutex lock;
  std::optional<Json> payload;
};

bool contains(const platform::Monitor& m, std::int64_t x, std::int64_t y) {
  // The right and bottom edges are exclusive, so x = 1920 belongs to a monitor starting there, not
  // to one covering 0 to 1919. The sums are 64-bit so that they cannot overflow.
  return x >= m.position.x && y >= m.position.y && x < std::int64_t{m.position.x} + m.size.width &&
         y < std::int64_t{m.position.y} + m.size.height;
}

std::int32_t clamp_axis(std::int32_t v, std::int32_t start, std::uint32_t extent, std::uint32_t length) {
  // Signed 32-bit arithmetic as the placement asks; a length beyond the
  // monitor puts the window at its start edge.
  std::int64_t max_v = std::max<std::int64_t>(start, std::int64_t{start} + extent - std::int64_t{length});
  // With start 0, extent 1920 and length 300, a v of 1800 becomes 1620; with length 2000 the upper
  // bound is 0.
  if (v < start) return start;
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, max_v));
}

}  // namespace

platform::PhysicalPosition clamp_flyout_position(const std::vector<platform::Monitor>& monitors, std::int32_t x,
                                                 std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const platform::Monitor* chosen = nullptr;
  // The first monitor holding the requested corner wins, then the primary one, then the first
  // listed. With no monitors the position is returned unchanged.
  for (const auto& m : monitors)
    if (contains(m, x, y)) {
      chosen = &m;
      break;
    }
  if (!chosen)
    for (const auto& m : monitors)
      if (m.primary) {
        chosen = &m;
        break;
      }
  if (!chosen && !monitors.empty()) chosen = &monitors.front();
  if (!chosen) return {x, y};
  return {clamp_axis(x, chosen->position.x, chosen->size.width, width),
          clamp_axis(y, chosen->position.y, chosen->size.height, height)};
}

Result<Json> show_flyout(App& app, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         Json payload) {
  // Kept until the flyout hides and sent to its page: a menu or a list,
  // never the size of whatever a page hands in.
  if (const std::size_t bytes = to_json_text(payload).size(); bytes > kFlyoutPayloadMaxBytes)
    return fail(fmt::format("The flyout's content is too long ({} bytes, at most {})", bytes, kFlyoutPayloadMaxBytes));
  auto flyout = QARN_TRY(ensure_window(app, labels::kFlyout));
  auto* host = app.platform().windows;
  auto pos = clamp_flyout_position(host->monitors(), x, y, width, height);
  // Size, position and payload are all set before show, so a page that asks for its content on
  // appearing finds the new one.
  QARN_TRY_STATUS(flyout->set_size({width, height}));
  QARN_TRY_STATUS(flyout->set_position(pos));
  auto state = app.state_or_create<FlyoutState>();
  {
    std::lock_guard lock(state->lock);
    state->payload = std::move(payload);
  }
  (void)flyout->show();
  (void)flyout->set_focus();
  {
    // The lock was free during show and focus, so a hide may have cleared the payload; then no
    // event is sent.
    std::lock_guard lock(state->lock);
    if (state->payload) (void)host->deliver_event_to(labels::kFlyout, "flyout-content", to_json_text(*state->payload));
  }
  return Json(nullptr);
}

Result<Json> get_flyout_content(App& app) {
  auto state = app.state_or_create<FlyoutState>();
  std::lock_guard lock(state->lock);
  if (!state->payload) return Json(nullptr);
  // The copy is made before the lock is released.
  return *state->payload;
}

Result<Json> hide_flyout(App& app) {
  if (auto w = find_window(app, labels::kFlyout)) (void)w->hide();
  {
    // This scope frees the lock before flyout-closed goes out, so a handler can ask for the
    // content without waiting on it.
    auto state = app.state_or_create<FlyoutState>();
    std::lock_guard lock(state->lock);
    state->payload.reset();
  }
  (void)emit_event(app, "flyout-closed", nullptr);
  return Json(nullptr);
}

}  // namespace qarn
