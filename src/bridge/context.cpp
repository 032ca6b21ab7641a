#include "bridge/context.hpp"

namespace qarn::config {

AppContext build_context(AssetSource assets) {
  AppContext c;
  c.config = build_app_config();
  c.package = build_package_info();
  c.grants = build_grant_table();
  c.assets = std::move(assets);
  c.default_icon = default_window_icon();
  return c;
}

}  // namespace qarn::config
