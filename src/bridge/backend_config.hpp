#pragma once
// Where the hosted backend lives for this installation: its base address,
// its public key and the product web site that finishes a sign-in. A
// packager sets them when building (the CMake cache options
// QARN_BACKEND_URL, QARN_BACKEND_PUBLIC_KEY, QARN_SITE_URL); a user or an
// administrator overrides them with the environment variables of the same
// names, or with ${XDG_CONFIG_HOME:-~/.config}/com.brenwick.qarn/backend.json
// ({"url": ..., "public_key": ..., "site_url": ...}). The environment wins
// over the file, the file over the build. Read once at start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn::config {

struct BackendConfig {
  std::string url;         // scheme://host[:port], no final "/"
  std::string public_key;  // sent as the apikey header
  std::string site_url;    // the web site of the sign-in's return page
};

struct BackendConfigSources {
  std::string build_url, build_public_key, build_site_url;
  std::function<std::optional<std::string>(const char*)> env;  // nothing when unset
  std::optional<std::filesystem::path> file;
};

struct BackendConfigRead {
  std::optional<BackendConfig> config;  // nothing: not configured
  std::vector<std::string> problems;    // why a value given was not used, one line each
};

BackendConfigRead read_backend_config(const BackendConfigSources& sources);

// The build's values, the process environment and the XDG config file.
BackendConfigSources default_backend_config_sources();

// An address the backend may have: https, or plain http to this machine
// only; no user name, query or fragment. Answers it without a final "/".
Result<std::string> checked_backend_url(std::string_view url);

// What the page is given: {"url", "publicKey", "siteUrl"}, or null.
Json backend_page_value(const std::optional<BackendConfig>& config);

// The scheme, host and port the page connects to, for the policy's connect-src.
std::string backend_origin(const BackendConfig& config);

}  // namespace qarn::config
