#include "platform/xdg/desktop_files.hpp"

#include <fmt/format.h>

#include <vector>

#include "util/app_identifier.hpp"
#include "util/utf8.hpp"

namespace qarn::platform::xdg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";
constexpr std::string_view kSchemeKey = "x-scheme-handler/qarn";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view line_key(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return trim_blanks(line.substr(0, eq));
}

// The handler a mimeapps.list line names first.
std::string_view first_handler(std::string_view line) {
  auto value = trim_blanks(line.substr(line.find('=') + 1));
  return trim_blanks(value.substr(0, value.find(';')));
}

}  // namespace

Result<std::string> desktop_exec_arg(std::string_view arg) {
  if (!utf8::is_valid(arg)) return fail("desktop entry", "the path is not valid UTF-8");
  // The characters the desktop-entry rules reserve: only an argument that
  // holds one is quoted. xdg-open's generic mode takes Exec's first blank-
  // separated word as the program, quotes included, so a bare path is the
  // one form that it and every desktop start alike.
  constexpr std::string_view kReserved = " \"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("desktop entry", "the path holds a control character");
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    switch (c) {
      // Quoting escape, then the key file's own escape of the backslash.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> url_scheme_entry_text(const fs::path& exe) {
  const std::string exec = QARN_TRY(desktop_exec_arg(exe.string()));
  // %u unquoted: the desktop passes the link as one argument of its own.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Qarn\nComment=URL:{} protocol\n"
      "Exec={} %u\nIcon={}\nTerminal=false\nNoDisplay=true\nStartupNotify=false\nMimeType=x-scheme-handler/{};\n",
      kAppIdentifier, exec, kIconName, kUrlScheme);
}

Result<std::string> autostart_entry_text(const fs::path& exe) {
  const std::string exec = QARN_TRY(desktop_exec_arg(exe.string()));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Qarn\nComment=Qarn startup script\n"
      "Exec={} --minimized\nIcon={}\nStartupNotify=false\nTerminal=false\n",
      exec, kIconName);
}

std::string mimeapps_with_default(std::string_view current) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < current.size();) {
    auto nl = current.find('\n', at);
    if (nl == std::string_view::npos) nl = current.size();
    lines.emplace_back(current.substr(at, nl - at));
    at = nl + 1;
  }
  const std::string ours = fmt::format("{}={};", kSchemeKey, kDesktopFileName);
  std::optional<std::size_t> group_at;
  bool placed = false;
  bool in_group = false;
  std::vector<std::string> out;
  for (auto& line : lines) {
    auto t = trim_blanks(line);
    if (!t.empty() && t.front() == '[') {
      in_group = t == kDefaultGroup;
      out.push_back(line);
      if (in_group && !group_at) group_at = out.size();
      continue;
    }
    if (in_group && line_key(line) == kSchemeKey) {
      // The first line holds the default; later copies would only confuse
      // readers that take the last one.
      if (placed) continue;
      placed = true;
      out.push_back(first_handler(line) == kDesktopFileName ? line : ours);
      continue;
    }
    out.push_back(line);
  }
  if (!placed) {
    if (group_at) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*group_at), ours);
    } else {
      while (!out.empty() && trim_blanks(out.back()).empty()) out.pop_back();
      if (!out.empty()) out.emplace_back();
      out.emplace_back(kDefaultGroup);
      out.push_back(ours);
    }
  }
  std::string text;
  for (const auto& l : out) text.append(l).push_back('\n');
  return text;
}

fs::path bundled_icon(const fs::path& exe) { return exe.parent_path() / "resources" / "icons" / "qarn.png"; }

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A replaced executable reads as "... (deleted)", which names nothing.
  if (ec || !fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

}  // namespace qarn::platform::xdg
