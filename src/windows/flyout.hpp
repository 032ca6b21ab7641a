#pragma once
// The flyout: the popup window of the interface's lists and menus, placed
// on the monitor under the requested point, with the payload it draws.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/app.hpp"
#include "platform/window.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

// Clamps (x, y) into the monitor holding the point, else the primary one;
// the size never changes. Without any monitor the point is kept.
platform::PhysicalPosition clamp_flyout_position(const std::vector<platform::Monitor>& monitors, std::int32_t x,
                                                 std::int32_t y, std::uint32_t width, std::uint32_t height);

// Far above the longest list of languages, as compact JSON.
inline constexpr std::size_t kFlyoutPayloadMaxBytes = 64u << 10;

// A payload above its bound is refused, and the one shown is kept.
Result<Json> show_flyout(App& app, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         Json payload);
Result<Json> get_flyout_content(App& app);
Result<Json> hide_flyout(App& app);

}  // namespace qarn
