/*
 * Decides from a window's two class strings whether it is a terminal emulator: each is lowercased,
 * then tried against short exact names, name patterns and a fixed table, and one match is enough.
 */
#include "platform/selection.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace qarn::platform {

namespace {

// Emulators whose names carry neither "term" at the end nor "terminal".
constexpr std::array<std::string_view, 16> kTerminals = {
    "alacritty", "kitty", "foot",  "footclient", "wezterm-gui", "konsole",           "yakuake",          "tilix",
    "sakura",    "guake", "tilda", "kgx",        "ptyxis",      "org.gnome.console", "org.gnome.ptyxis", "st-256color",
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool names_terminal(std::string_view raw) {
  if (raw.empty()) return false;
  std::string s = lower(raw);
  // xterm, uxterm, urxvt's "rxvt", mlterm, wezterm, st ...
  if (s == "st" || s == "rxvt" || s == "urxvt" || s.starts_with("rxvt-") || s.starts_with("urxvt-")) return true;
  if (s.ends_with("term") || s.find("terminal") != std::string::npos) return true;
  // The table is compared whole, after lowering: "Org.Gnome.Console" matches, but an entry added
  // with a capital never would. "wezterm-gui" needs its entry because it does not end in "term".
  return std::find(kTerminals.begin(), kTerminals.end(), s) != kTerminals.end();
}

}  // namespace

bool is_terminal_class(std::string_view instance, std::string_view class_name) {
  return names_terminal(instance) || names_terminal(class_name);
}

}  // namespace qarn::platform
