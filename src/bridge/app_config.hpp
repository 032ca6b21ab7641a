#pragma once
// The built-in configuration: everything the program knows about itself is
// compiled in; nothing changes while it runs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.hpp"
#include "util/ordered_json.hpp"

namespace qarn::config {

// Deployment values.
inline constexpr const char* kBackendHost = "qarn.brenwick.example";
inline constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzExREREODk3RjRGNTJBNApSV1NrVWs5L2lkMGRjUnA1U0liN1d6VTQybllQYz"
    "VUSW9RbzhBN2Z6NzVTK1Nmb0YvaU1XOFp5dwo=";

// The release feed, below the hosted backend's address.
inline constexpr std::string_view kUpdateFeedPath = "/storage/v1/object/public/app-updates/latest.json";

struct Semver {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  unsigned width = 32, height = 32;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top down
};

// One directive of the content security policy and its sources.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::WindowConfig> windows;  // only "main"
  std::vector<CspDirective> csp;
  Json plugins;  // "updater", then "deep-link"
  std::vector<std::string> icons;
  std::string frontend_dist;
};

AppConfig build_app_config();
PackageInfo build_package_info();
Icon default_window_icon();

// "name src src; name src; ..." with a final ";" after every directive, as
// the configuration holds it.
std::string csp_text(const std::vector<CspDirective>& policy);

// The policy text split back into directives: on ";", trimmed, first word
// the name, the rest its sources.
std::vector<CspDirective> parse_csp(std::string_view text);

}  // namespace qarn::config
