#include "bridge/context.hpp"

namespace qarn::config {

AppContext build_context(AssetSource assets) {
  AppContext c;
  c.config = build_app_config();
  c.package = build_package_info();
  c.grants = build_grant_table();
  c.default_icon = default_window_icon();
  // The drawn icon when the build carries one; the plain disc otherwise.
  const auto& drawn = assets.window_icon_rgba;
  if (drawn.size() == std::size_t{c.default_icon.width} * c.default_icon.height * 4) {
    c.default_icon.rgba.assign(drawn.begin(), drawn.end());
  }
  c.assets = std::move(assets);
  return c;
}

void use_backend(AppContext& context, std::optional<BackendConfig> config) {
  context.backend = std::move(config);
  // The release feed lies in the backend's public storage: no backend, no feed.
  Json feeds = Json::array();
  if (context.backend) feeds.push_back(context.backend->url + std::string(kUpdateFeedPath));
  if (auto u = context.config.plugins.find("updater"); u != context.config.plugins.end() && u->is_object())
    (*u)["endpoints"] = std::move(feeds);
  if (!context.backend) return;
  for (auto& d : context.config.csp)
    if (d.name == "connect-src") d.sources.push_back(backend_origin(*context.backend));
}

}  // namespace qarn::config
