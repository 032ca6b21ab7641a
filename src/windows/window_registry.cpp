#include "windows/window_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/app.hpp"
#include "app/logging.hpp"
#include "app/memwatch.hpp"
#include "windows/webview_recovery.hpp"

namespace qarn {

namespace {

constexpr std::array<std::string_view, 6> kLabels = {"screen-translate", "flyout", "sniper",
                                                     "history",          "updater", "settings"};

Json transparent_black() { return Json::array({0u, 0u, 0u, 0u}); }

struct Cell {
  std::once_flag once;
  platform::WindowConfig config;
};

Cell& cell(std::size_t index) {
  static std::array<Cell, kLabels.size()> cells;
  return cells[index];
}

std::mutex& window_creation_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::size_t> label_index(std::string_view label) {
  for (std::size_t i = 0; i < kLabels.size(); ++i)
    if (kLabels[i] == label) return i;
  return std::nullopt;
}

}  // namespace

std::optional<Json> window_definition(std::string_view label) {
  Json d = Json::object();
  if (label == "screen-translate" || label == "sniper") {
    d["title"] = label == "sniper" ? "Qarn Sniper" : "";
    d["visible"] = false;
    d["decorations"] = false;
    d["transparent"] = true;
    d["alwaysOnTop"] = true;
    d["skipTaskbar"] = true;
    d["fullscreen"] = true;
    d["shadow"] = false;
    d["backgroundColor"] = transparent_black();
  } else if (label == "flyout") {
    d["title"] = "";
    d["visible"] = false;
    d["decorations"] = false;
    d["transparent"] = true;
    d["alwaysOnTop"] = true;
    d["skipTaskbar"] = true;
    d["resizable"] = false;
    d["shadow"] = false;
    d["width"] = 1u;
    d["height"] = 1u;
    d["backgroundColor"] = transparent_black();
  } else if (label == "history") {
    d["title"] = "Qarn History";
    d["minWidth"] = 450u;
    d["maxWidth"] = 450u;
    d["minHeight"] = 600u;
    d["maxHeight"] = 600u;
    d["visible"] = false;
    d["decorations"] = false;
    d["alwaysOnTop"] = true;
    d["skipTaskbar"] = true;
    d["transparent"] = false;
    d["center"] = true;
  } else if (label == "updater") {
    d["title"] = "Qarn Update";
    d["width"] = 400u;
    d["minWidth"] = 400u;
    d["maxWidth"] = 400u;
    d["height"] = 300u;
    d["minHeight"] = 300u;
    d["maxHeight"] = 300u;
    d["visible"] = false;
    d["decorations"] = false;
    d["alwaysOnTop"] = true;
    d["skipTaskbar"] = false;
    d["transparent"] = false;
    d["center"] = true;
    d["resizable"] = false;
  } else if (label == "settings") {
    d["title"] = "Qarn Settings";
    d["minWidth"] = 800u;
    d["maxWidth"] = 800u;
    d["minHeight"] = 820u;
    d["maxHeight"] = 820u;
    d["visible"] = false;
    d["decorations"] = false;
    d["skipTaskbar"] = false;
    d["transparent"] = false;
    d["center"] = true;
  } else {
    return std::nullopt;
  }
  return d;
}

platform::WindowConfig build_window_config(std::string_view label, const Json& definition) {
  auto config = platform::window_config_from_json(definition);
  if (!config) {
    std::string msg = fmt::format("WindowConfig '{}': {}", label, config.error());
    log_panic("src/window_registry.cpp", msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  config->label = std::string(label);
  return std::move(*config);
}

Result<std::shared_ptr<platform::Window>> ensure_window(App& app, std::string_view label) {
  auto* host = app.platform().windows;
  if (!host) return fail(fmt::format("create window '{}': no desktop", label));
  if (auto w = host->get_window(label)) {
    memwatch_check(app);
    return w;
  }
  auto index = label_index(label);
  if (!index) return fail(fmt::format("unknown window label: {}", label));
  Cell& c = cell(*index);
  std::call_once(c.once, [&] { c.config = build_window_config(label, *window_definition(label)); });

  std::shared_ptr<platform::Window> window;
  {
    std::lock_guard lock(window_creation_lock());
    window = host->get_window(label);
    if (!window) {
      auto created = host->create_window(c.config);
      if (!created) return fail(fmt::format("create window '{}': {}", label, created.error()));
      window = std::move(*created);
      install_webview_recovery(app, window);
    }
  }
  memwatch_check(app);
  return window;
}

}  // namespace qarn
