#pragma once
// The application context: the built-in configuration, package facts, the
// default icon, the grant table and the embedded assets, built once at start
// and read-only afterwards.
#include <memory>

#include "bridge/app_config.hpp"
#include "bridge/assets.hpp"
#include "bridge/grants.hpp"

namespace qarn::config {

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_icon;
  GrantTable grants;
  AssetSource assets;
};

AppContext build_context(AssetSource assets);

}  // namespace qarn::config
