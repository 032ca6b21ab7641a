/*
 * Reads one setting from the settings file before the application object exists, edits the
 * browser-arguments environment variable to match, then starts the core with its log, prints one
 * message and ends. The decisions are made by functions that work on plain bytes and values;
 * apply_acceleration_preread joins them to the file and the environment. A setting that can't be
 * read counts as acceleration on.
 */
#include "lib.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "app.hpp"
#include "logging.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace {
constexpr std::string_view kDisableGpu = "--disable-gpu";
}

bool acceleration_off_from_bytes(std::string_view bytes) {
  if (bytes.size() > kPreReadLimit) return false;
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("hardware_acceleration");
  // The type is tested before get<bool>(), so a missing member, a 0 or the string "false" leaves
  // acceleration on.
  return it != doc->end() && it->is_boolean() && !it->get<bool>();
}

bool read_acceleration_off(const std::optional<std::filesystem::path>& settings_file) {
  if (!settings_file) return false;
  int fd = ::open(settings_file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The extra byte tells a file of exactly 1 MiB, which is accepted, from a larger one: that fills
  // 1,048,577 bytes and acceleration_off_from_bytes refuses the size.
  std::string bytes(kPreReadLimit + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal is repeated; other errors discard what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  // Cuts the unused zero bytes, which the JSON parser would reject after the object.
  bytes.resize(got);
  return acceleration_off_from_bytes(bytes);
}

// With acceleration off, "--x" becomes "--x --disable-gpu", and a value that is unset, empty or
// not UTF-8 is replaced by the flag alone. With it on, a flag at the very end is taken away again
// and other values are kept.
EnvEdit edit_browser_args(bool acceleration_off, const char* current) {
  const bool set = current != nullptr;
  const std::string_view value = set ? std::string_view(current) : std::string_view{};
  const bool valid = set && utf8::is_valid(value);
  if (acceleration_off) {
    if (!set || !valid || value.empty()) return {EnvEdit::Set, std::string(kDisableGpu)};
    return {EnvEdit::Set, std::string(value) + " " + std::string(kDisableGpu)};
  }
  if (!set || !valid) return {EnvEdit::Keep, {}};
  if (value == kDisableGpu) return {EnvEdit::Remove, {}};
  // The leading space makes the match a whole argument: "--x--disable-gpu" is left alone, while
  // "--x --disable-gpu" (17 bytes, 14 of them suffix) leaves "--x".
  const std::string suffix = " " + std::string(kDisableGpu);
  if (value.size() >= suffix.size() && value.substr(value.size() - suffix.size()) == suffix) {
    std::string rest(value.substr(0, value.size() - suffix.size()));
    if (rest.empty()) return {EnvEdit::Remove, {}};
    return {EnvEdit::Set, rest};
  }
  return {EnvEdit::Keep, {}};
}

// Without a data directory the setting counts as on, but the edit still runs and can remove an
// inherited flag.
bool apply_acceleration_preread(const std::optional<std::filesystem::path>& app_data_dir) {
  std::optional<std::filesystem::path> file;
  if (app_data_dir) file = *app_data_dir / "mirel_focus.json";
  const bool off = read_acceleration_off(file);
  // The edit holds its own copy of the text, so the setenv below may replace the storage getenv
  // pointed to.
  EnvEdit edit = edit_browser_args(off, std::getenv(kBrowserArgsVar));
  if (edit.kind == EnvEdit::Set) ::setenv(kBrowserArgsVar, edit.value.c_str(), 1);
  if (edit.kind == EnvEdit::Remove) ::unsetenv(kBrowserArgsVar);
  return off;
}

// The environment is edited first, before App and logging are set up, so whatever they start sees
// the final value.
int run(int argc, char** argv) {
  auto data_dir = default_app_data_dir();
  apply_acceleration_preread(data_dir);
  std::vector<std::string> args(argv, argv + argc);
  App app(platform::Platform{}, AppPaths{data_dir, default_resource_dir()}, std::move(args));
  LogHandle log = init_logging(app);
  install_panic_hook();
  std::fprintf(stderr, "qarn: the core started and wrote its log to %s; this build has no desktop yet\n",
               log_dir(app).c_str());
  if (log) log.writer->flush();
  return 0;
}

}  // namespace qarn
