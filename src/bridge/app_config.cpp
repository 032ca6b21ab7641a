/*
 * Assembles fixed values: the application configuration with its window, policy and plugin
 * settings, the package data, and a drawn icon. build_app_config takes its policy from
 * builtin_policy as a list of directives, not as text. csp_text and parse_csp convert between such
 * a list and its one-line form, and they reverse each other as long as no name or source is empty
 * or holds a blank or a semicolon. The functions share no mutable state, so their order of calls
 * is free.
 */
#include "bridge/app_config.hpp"

#include <cmath>

#include "core/window_labels.hpp"
#include "util/app_identifier.hpp"
#include "windows/window_definitions.hpp"

namespace qarn::config {

namespace {

// Scripts come only from our own page server, allowed by their hashes at
// serving time: no 'unsafe-eval', and no 'unsafe-inline' for scripts.
std::vector<CspDirective> builtin_policy() {
  const std::string host = kBackendHost;
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "https:"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src", {"'self'", "https://" + host, "wss://" + host}},
  };
}

}  // namespace

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = "Qarn";
  c.version = "0.8.2";
  c.identifier = kAppIdentifier;
  // The result is dereferenced directly, so the main label must keep its entry among the window
  // definitions.
  c.windows.push_back(*window_definition(labels::kMain));
  c.csp = builtin_policy();
  Json updater = Json::object();
  updater["active"] = true;
  updater["endpoints"] = Json::array({std::string("https://") + kBackendHost + std::string(kUpdateFeedPath)});
  updater["pubkey"] = kUpdaterPubkey;
  updater["windows"] = Json{{"installMode", "passive"}, {"installerArgs", Json::array({"/S"})}};
  c.plugins = Json::object();
  c.plugins["updater"] = std::move(updater);
  c.plugins["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({"qarn"})}}}};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.frontend_dist = "../dist";
  return c;
}

PackageInfo build_package_info() {
  // The numbers repeat the version text in build_app_config; both must change together.
  return {"Qarn",
          {0, 8, 2},
          "Brenwick",
          "Qarn \xE2\x80\x94 Translation & language companion powered by AI. Built with care by Brenwick.",
          "qarn-shell"};
}

Icon default_window_icon() {
  // A filled disc with a soft edge: the tray and window icon.
  Icon icon;
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (unsigned y = 0; y < icon.height; ++y)
    for (unsigned x = 0; x < icon.width; ++x) {
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      double d = std::sqrt(dx * dx + dy * dy);
      // Opaque up to 14 pixels from the centre, clear from 15, a linear ramp between. Pixel (1,
      // 15) has d = 14.51, so a = 0.49 and its alpha byte is 125. The 16 and 15 fit only the
      // default 32 x 32 size.
      double a = std::clamp(15.0 - d, 0.0, 1.0);
      std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
      p[0] = 0x2f;
      p[1] = 0x6f;
      p[2] = 0xeb;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  return icon;
}

std::string csp_text(const std::vector<CspDirective>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += ' ';
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
    out += ';';
  }
  return out;
}

std::vector<CspDirective> parse_csp(std::string_view text) {
  std::vector<CspDirective> out;
  std::size_t start = 0;
  // "<=" allows one last round on an empty piece after a final ";", which yields no words and so
  // adds no directive.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t' || piece[i] == '\n' || piece[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < piece.size() && !(piece[j] == ' ' || piece[j] == '\t' || piece[j] == '\n' || piece[j] == '\r')) ++j;
      if (j > i) words.emplace_back(piece.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) out.push_back({words.front(), {words.begin() + 1, words.end()}});
    start = end + 1;
  }
  return out;
}

}  // namespace qarn::config
