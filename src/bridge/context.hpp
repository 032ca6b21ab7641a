#pragma once
// The application context: the built-in configuration, package facts, the
// default icon, the grant table and the embedded assets, built once at start
// and read-only afterwards.
#include <memory>

#include "bridge/app_config.hpp"
#include "bridge/assets.hpp"
#include "bridge/backend_config.hpp"
#include "bridge/grants.hpp"

namespace qarn::config {

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_icon;
  GrantTable grants;
  AssetSource assets;
  // The hosted backend of this installation; nothing when none is set.
  std::optional<BackendConfig> backend;
};

AppContext build_context(AssetSource assets);

// Makes config the context's backend: the page may then connect to its
// origin, and the updater reads its release feed there. Without one the
// updater has no feed.
void use_backend(AppContext& context, std::optional<BackendConfig> config);

}  // namespace qarn::config
