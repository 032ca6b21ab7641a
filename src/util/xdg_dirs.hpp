#pragma once
// The user's XDG base folders. A variable counts only when it holds an
// absolute path; otherwise the folder falls back to its place under HOME
// (itself only when absolute). Nothing when neither gives one.
#include <filesystem>
#include <optional>

namespace qarn {

struct XdgDirs {
  std::optional<std::filesystem::path> data_home;    // ${XDG_DATA_HOME:-~/.local/share}
  std::optional<std::filesystem::path> config_home;  // ${XDG_CONFIG_HOME:-~/.config}
  std::optional<std::filesystem::path> cache_home;   // ${XDG_CACHE_HOME:-~/.cache}
  std::optional<std::filesystem::path> runtime_dir;  // $XDG_RUNTIME_DIR; it has no fallback under HOME
};

// Read from the environment at each call.
XdgDirs xdg_dirs_from_env();

}  // namespace qarn
