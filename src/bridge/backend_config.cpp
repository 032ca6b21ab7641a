/*
 * Decides whether a hosted backend is used and with which address, key and web site.
 * read_backend_config layers three sources, build values, then the file, then the environment, and
 * checks only the merged result. A config is set only when address and key both pass; otherwise it
 * stays unset, with the reason in problems unless both were simply empty. backend_page_value and
 * backend_origin then turn an accepted config into the forms used elsewhere, relying on checks
 * made before.
 */
#include "bridge/backend_config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "bridge/backend_defaults.hpp"
#include "net/http_client.hpp"
#include "util/xdg_dirs.hpp"
#include "util/app_identifier.hpp"

namespace qarn::config {

namespace {

constexpr std::size_t kMaxValue = 8192;
constexpr std::uintmax_t kMaxFile = 64 * 1024;

// Folds only text, so prefix must be given in lower case.
bool is_lower_ascii_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The key travels in a header: printable ASCII without blanks only.
Status check_public_key(std::string_view key) {
  // An empty key passes here; read_backend_config has already turned it away.
  if (key.size() > kMaxValue) return fail("the public key is too long");
  for (unsigned char c : key)
    if (c <= 0x20 || c >= 0x7f) return fail("the public key holds a blank or a character that is not printable ASCII");
  return {};
}

// Unset and empty differ: an unset value leaves the lower layer in force, while an empty one
// replaces it.
struct Values {
  std::optional<std::string> url, public_key, site_url;
};

void overlay(Values& into, const Values& from) {
  if (from.url) into.url = from.url;
  if (from.public_key) into.public_key = from.public_key;
  if (from.site_url) into.site_url = from.site_url;
}

Values from_file(const std::filesystem::path& file, std::vector<std::string>& problems) {
  Values v;
  std::error_code ec;
  // A missing file is normal and adds no problem.
  if (!std::filesystem::exists(file, ec)) return v;
  auto size = std::filesystem::file_size(file, ec);
  // The size is checked before reading, which bounds the memory used. A directory has no file
  // size, sets ec and is reported here too.
  if (ec || size > kMaxFile) {
    problems.push_back(fmt::format("{}: not read (not a small regular file)", file.string()));
    return v;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  // With exceptions turned off, malformed text gives a discarded value that the next test catches.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    problems.push_back(fmt::format("{}: not read (not a JSON object)", file.string()));
    return v;
  }
  auto take = [&](const char* key, std::optional<std::string>& slot) {
    auto it = doc.find(key);
    if (it == doc.end()) return;
    // A value of another type leaves its slot unset, so the build value stays in force and the
    // file's other keys still count.
    if (it->is_string()) slot = it->get<std::string>();
    else problems.push_back(fmt::format("{}: \"{}\" is not a text; ignored", file.string(), key));
  };
  take("url", v.url);
  take("public_key", v.public_key);
  take("site_url", v.site_url);
  return v;
}

}  // namespace

Result<std::string> checked_backend_url(std::string_view url) {
  if (url.size() > kMaxValue) return fail("the address is too long");
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return fail("the address holds a blank or a character that is not printable ASCII");
  const bool https = is_lower_ascii_prefix(url, "https://");
  if (!https && !is_lower_ascii_prefix(url, "http://")) return fail("only https addresses are accepted");
  std::string_view rest = url.substr(https ? 8 : 7);
  // Some URL parsers read a backslash as a slash and could see a different host than url_origin
  // does, so it is refused along with "@", "?" and "#".
  if (rest.find_first_of("?#@\\") != std::string_view::npos)
    return fail("the address may not carry a user name, a query or a fragment");
  auto origin = url_origin(url);
  if (!origin) return fail(origin.error());
  if (origin->host.empty()) return fail("the address has no host");
  // Needs the parsed host, so it comes after url_origin; a prefix test on the text could not tell
  // a loopback name from a longer host that begins with it.
  if (!https && !is_loopback_host(origin->host)) return fail("plain http is accepted only to this machine");
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

BackendConfigRead read_backend_config(const BackendConfigSources& sources) {
  BackendConfigRead read;
  Values v;
  if (!sources.build_url.empty()) v.url = sources.build_url;
  if (!sources.build_public_key.empty()) v.public_key = sources.build_public_key;
  if (!sources.build_site_url.empty()) v.site_url = sources.build_site_url;
  // Each value is layered on its own: an address from the file can be joined with a key from the
  // environment.
  if (sources.file) overlay(v, from_file(*sources.file, read.problems));
  if (sources.env) {
    Values e;
    e.url = sources.env("QARN_BACKEND_URL");
    e.public_key = sources.env("QARN_BACKEND_PUBLIC_KEY");
    e.site_url = sources.env("QARN_SITE_URL");
    overlay(v, e);
  }
  // Both must be empty for a silent switch-off. If the environment empties only the address while
  // the build supplies a key, the backend is off too, but with a problem reported.
  const std::string url = v.url.value_or("");
  const std::string key = v.public_key.value_or("");
  // An empty value given on purpose switches the backend off.
  if (url.empty() && key.empty()) return read;
  if (url.empty()) {
    read.problems.push_back("a public key is set without the backend's address; the hosted backend stays off");
    return read;
  }
  if (key.empty()) {
    read.problems.push_back("the backend's address is set without its public key; the hosted backend stays off");
    return read;
  }
  auto checked = checked_backend_url(url);
  if (!checked) {
    read.problems.push_back("the backend's address is not used: " + checked.error().text);
    return read;
  }
  if (auto k = check_public_key(key); !k) {
    read.problems.push_back("the backend is not used: " + k.error().text);
    return read;
  }
  BackendConfig c{*checked, key, ""};
  // The site address is optional: a bad one is reported and left empty, and the backend still
  // works.
  if (v.site_url && !v.site_url->empty()) {
    auto site = checked_backend_url(*v.site_url);
    if (site) c.site_url = *site;
    else read.problems.push_back("the web site's address is not used: " + site.error().text);
  }
  read.config = std::move(c);
  return read;
}

BackendConfigSources default_backend_config_sources() {
  BackendConfigSources s;
  s.build_url = kBuildBackendUrl;
  s.build_public_key = kBuildBackendPublicKey;
  s.build_site_url = kBuildSiteUrl;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable that is set but empty returns an empty text, not nullopt, and so overrides the
    // file and the build.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // Without a known configuration directory, file stays unset and that layer is skipped.
  if (auto home = xdg_dirs_from_env().config_home) s.file = *home / kAppIdentifier / "backend.json";
  return s;
}

Json backend_page_value(const std::optional<BackendConfig>& config) {
  if (!config) return Json(nullptr);
  Json v = Json::object();
  v["url"] = config->url;
  v["publicKey"] = config->public_key;
  v["siteUrl"] = config->site_url;
  return v;
}

std::string backend_origin(const BackendConfig& config) {
  auto o = url_origin(config.url);
  if (!o) return config.url;
  // A colon inside the host means an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" with port 8080 gives "[::1]:8080".
  std::string host = o->host.find(':') != std::string::npos ? "[" + o->host + "]" : o->host;
  // An origin omits its scheme's default port, so https with 443 shows none while https with 8443
  // keeps it. The comparison needs the scheme as well: http with 443 keeps its port.
  const bool default_port = (o->scheme == "https" && o->port == 443) || (o->scheme == "http" && o->port == 80);
  return o->scheme + "://" + host + (default_port || o->port == 0 ? "" : ":" + std::to_string(o->port));
}

}  // namespace qarn::config
