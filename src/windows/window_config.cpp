/*
 * Turns a JSON object into a WindowConfig, one member at a time. Each key picks a config field and
 * a small reader that checks the JSON type, and for numbers the range, before the value is stored.
 * The first bad value or unknown key ends the parse with an error text naming that key, so a
 * caller gets a whole config or none. Fields whose keys are absent keep the defaults of
 * WindowConfig.
 */
#include <fmt/format.h>

#include <limits>

#include "platform/window.hpp"

namespace qarn::platform {

namespace {

// The result carries an error and no value type, so readers of bool, double and string can all
// return it.
std::unexpected<std::string> bad(std::string_view key, std::string_view expected, const Json& v) {
  return fail(fmt::format("invalid type for `{}`: {}, expected {}", key, to_json_text(v), expected));
}

Result<bool> read_bool(std::string_view key, const Json& v) {
  if (!v.is_boolean()) return bad(key, "a boolean", v);
  return v.get<bool>();
}

Result<double> read_size(std::string_view key, const Json& v) {
  if (!v.is_number()) return bad(key, "a number", v);
  double d = v.get<double>();
  // `!(d >= 0)` also refuses NaN, which `d < 0` would let through. 0 and 1000000 pass, -1 does
  // not.
  if (!(d >= 0) || d > 1e6) return bad(key, "a size between 0 and 1000000", v);
  return d;
}

Result<double> read_coord(std::string_view key, const Json& v) {
  if (!v.is_number()) return bad(key, "a number", v);
  double d = v.get<double>();
  // Negative values are valid here: a display left of or above the primary one has coordinates
  // below zero.
  if (!(d >= -1e6 && d <= 1e6)) return bad(key, "a coordinate", v);
  return d;
}

Result<std::string> read_string(std::string_view key, const Json& v) {
  if (!v.is_string()) return bad(key, "a string", v);
  return v.get<std::string>();
}

}  // namespace

Result<WindowConfig> window_config_from_json(const Json& object) {
  // Must come first: it.key() below works for objects only.
  if (!object.is_object()) return fail("invalid type: expected a window configuration object");
  WindowConfig c;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "label") c.label = QARN_TRY(read_string(k, v));
    else if (k == "url") c.url = QARN_TRY(read_string(k, v));
    else if (k == "title") c.title = QARN_TRY(read_string(k, v));
    else if (k == "width") c.width = QARN_TRY(read_size(k, v));
    else if (k == "height") c.height = QARN_TRY(read_size(k, v));
    else if (k == "minWidth") c.min_width = QARN_TRY(read_size(k, v));
    else if (k == "minHeight") c.min_height = QARN_TRY(read_size(k, v));
    else if (k == "maxWidth") c.max_width = QARN_TRY(read_size(k, v));
    else if (k == "maxHeight") c.max_height = QARN_TRY(read_size(k, v));
    else if (k == "x") c.x = QARN_TRY(read_coord(k, v));
    else if (k == "y") c.y = QARN_TRY(read_coord(k, v));
    else if (k == "center") c.center = QARN_TRY(read_bool(k, v));
    else if (k == "visible") c.visible = QARN_TRY(read_bool(k, v));
    else if (k == "focus") c.focus = QARN_TRY(read_bool(k, v));
    else if (k == "decorations") c.decorations = QARN_TRY(read_bool(k, v));
    else if (k == "transparent") c.transparent = QARN_TRY(read_bool(k, v));
    else if (k == "alwaysOnTop") c.always_on_top = QARN_TRY(read_bool(k, v));
    else if (k == "skipTaskbar") c.skip_taskbar = QARN_TRY(read_bool(k, v));
    else if (k == "fullscreen") c.fullscreen = QARN_TRY(read_bool(k, v));
    else if (k == "shadow") c.shadow = QARN_TRY(read_bool(k, v));
    else if (k == "resizable") c.resizable = QARN_TRY(read_bool(k, v));
    else if (k == "backgroundColor") {
      // The size is checked before v[i] is read, as indexing a const array past its end is
      // undefined.
      if (!v.is_array() || v.size() != 4) return bad(k, "an array of four channels", v);
      std::array<std::uint8_t, 4> rgba{};
      for (std::size_t i = 0; i < 4; ++i) {
        // The range test precedes the narrowing cast, which would turn 256 into 0. A float such as
        // 255.0 is refused too.
        if (!v[i].is_number_integer() || v[i].get<std::int64_t>() < 0 || v[i].get<std::int64_t>() > 255)
          return bad(k, "channels 0 to 255", v);
        rgba[i] = static_cast<std::uint8_t>(v[i].get<std::int64_t>());
      }
      c.background_color = rgba;
    } else {
      // Key matching is exact, so `minwidth` ends here instead of being silently ignored.
      return fail(fmt::format("unknown field `{}` in a window configuration", k));
    }
  }
  return c;
}

}  // namespace qarn::platform
