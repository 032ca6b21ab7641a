#include "app/startup_migration.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/app.hpp"
#include "platform/xdg/autostart.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";
constexpr std::string_view kSchemeKey = "x-scheme-handler/qarn";

std::optional<fs::path> env_dir(const char* var, const char* home_rel) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / home_rel;
  return std::nullopt;
}

// The file's text; nothing when it does not exist; an error when it exists
// but cannot be read.
Result<std::optional<std::string>> read_if_present(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::optional<std::string>{};
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("read " + p.string(), std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("read " + p.string(), "read error");
  return std::optional<std::string>(s.str());
}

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

Status write_if_changed(const fs::path& path, const std::string& text, unsigned mode) {
  auto current = QARN_TRY(read_if_present(path));
  if (current && *current == text) return {};
  return write_file_atomic(path, text, mode);
}

}  // namespace

XdgDirs xdg_dirs_from_env() { return {env_dir("XDG_DATA_HOME", ".local/share"), env_dir("XDG_CONFIG_HOME", ".config")}; }

Result<std::string> desktop_exec_arg(std::string_view arg) {
  if (!utf8::is_valid(arg)) return fail("desktop entry", "the path is not valid UTF-8");
  std::string out = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("desktop entry", "the path holds a control character");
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
  out += '"';
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view text, unsigned mode) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("write " + path.string(), std::strerror(errno));
  auto abandon = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write " + path.string(), std::strerror(e));
  };
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path.string(), std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path.string(), std::strerror(e));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fs::path desktop_icon_path(const fs::path& exe) { return exe.parent_path() / "resources" / "icons" / "qarn.png"; }

std::string desktop_icon_line(const fs::path& exe) {
  const fs::path icon = desktop_icon_path(exe);
  std::error_code ec;
  const std::string text = icon.string();
  if (!fs::is_regular_file(icon, ec) || !utf8::is_valid(text)) return {};
  std::string out = "Icon=";
  for (char c : text) {
    // A control character would end the line and start a key of its own.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\n";
}

Result<std::string> url_scheme_entry_text(const fs::path& exe) {
  const std::string exec = QARN_TRY(desktop_exec_arg(exe.string()));
  // %u unquoted: the desktop passes the link as one argument of its own.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Qarn\nComment=URL:{} protocol\n"
      "Exec={} %u\n{}Terminal=false\nNoDisplay=true\nStartupNotify=false\nMimeType=x-scheme-handler/{};\n",
      kAppIdentifier, exec, desktop_icon_line(exe), kUrlScheme);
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

Status register_url_scheme_at(const XdgDirs& dirs, const fs::path& exe) {
  if (!dirs.data_home) return fail("url scheme", "the user's data folder cannot be resolved");
  if (!dirs.config_home) return fail("url scheme", "the user's configuration folder cannot be resolved");
  const std::string entry = QARN_TRY(url_scheme_entry_text(exe));
  const fs::path apps = *dirs.data_home / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return fail("url scheme", ec.message());
  QARN_TRY_STATUS(write_if_changed(apps / kDesktopFileName, entry, 0644));

  fs::create_directories(*dirs.config_home, ec);
  if (ec) return fail("url scheme", ec.message());
  fs::path list = *dirs.config_home / "mimeapps.list";
  // A linked list (kept with other dotfiles) is updated where it lives.
  if (fs::is_symlink(list, ec)) {
    auto target = fs::canonical(list, ec);
    if (ec) return fail("url scheme", ec.message());
    list = target;
  }
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(list.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto current = QARN_TRY(read_if_present(list));
  return write_if_changed(list, mimeapps_with_default(current.value_or("")), mode);
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A replaced executable reads as "... (deleted)", which names nothing.
  if (ec || !fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

void register_url_scheme(App& app) {
  (void)app;
  auto exe = current_executable();
  if (!exe) return;
  (void)register_url_scheme_at(xdg_dirs_from_env(), *exe);
}

LegacyPaths legacy_paths(const XdgDirs& dirs) {
  const std::string file = std::string(kLegacyEntryName) + ".desktop";
  LegacyPaths p;
  if (dirs.config_home) p.autostart_entry = *dirs.config_home / "autostart" / file;
  if (dirs.data_home) p.menu_entry = *dirs.data_home / "applications" / file;
  return p;
}

void migrate_legacy_autostart_with(const LegacyPaths& legacy, const std::optional<AutostartEnable>& enable) {
  if (!legacy.autostart_entry) return;
  std::error_code ec;
  if (!fs::is_regular_file(*legacy.autostart_entry, ec)) return;
  if (std::ifstream probe(*legacy.autostart_entry, std::ios::binary); !probe) return;

  std::fprintf(stdout,
               "[migrate] stale autostart '%s' from pre-rename product found — removing old launch entries\n",
               kLegacyEntryName);
  std::fflush(stdout);
  fs::remove(*legacy.autostart_entry, ec);
  if (legacy.menu_entry) fs::remove(*legacy.menu_entry, ec);

  if (!enable) {
    std::fputs("[migrate] autostart manager unavailable — skipping re-enable\n", stderr);
    return;
  }
  if (auto r = (*enable)(); !r)
    std::fprintf(stderr, "[migrate] could not re-enable autostart for current build: %s\n", r.error().c_str());
}

void migrate_legacy_autostart(App& app) {
  (void)app;
  std::optional<AutostartEnable> enable;
  if (auto entry = config::autostart_entry_path()) {
    enable = [entry = *entry]() -> Status {
      auto exe = current_executable();
      if (!exe) return fail("autostart", "the program's path cannot be determined");
      return config::autostart_enable(entry, *exe);
    };
  }
  migrate_legacy_autostart_with(legacy_paths(xdg_dirs_from_env()), enable);
}

}  // namespace qarn
