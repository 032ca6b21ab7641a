/*
 * Works out the user's base folders from the environment, trying each folder's own variable before
 * HOME, without checking that the folders exist.
 */
#include "util/xdg_dirs.hpp"

#include <cstdlib>

namespace qarn {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* var) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  return std::nullopt;
}

std::optional<std::filesystem::path> base_dir(const char* var, const std::optional<std::filesystem::path>& home,
                                              const char* home_rel) {
  // With HOME=/home/u and XDG_CACHE_HOME=cache, the relative value is passed over and the result
  // is /home/u/.cache.
  if (auto v = absolute_env(var)) return v;
  if (home) return *home / home_rel;
  return std::nullopt;
}

}  // namespace

XdgDirs xdg_dirs_from_env() {
  const auto home = absolute_env("HOME");
  return {
      .data_home = base_dir("XDG_DATA_HOME", home, ".local/share"),
      .config_home = base_dir("XDG_CONFIG_HOME", home, ".config"),
      .cache_home = base_dir("XDG_CACHE_HOME", home, ".cache"),
      .runtime_dir = absolute_env("XDG_RUNTIME_DIR"),
  };
}

}  // namespace qarn
