#pragma once
// Process start: the pre-read of the acceleration setting, the browser
// arguments edit, and the run of the program.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

inline constexpr std::size_t kPreReadLimit = 1'048'576;
inline constexpr const char* kBrowserArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// True (acceleration off) only when bytes hold one JSON object whose member
// hardware_acceleration is false and bytes are at most 1 MiB.
bool acceleration_off_from_bytes(std::string_view bytes);

// Reads at most 1 MiB + 1 byte of the settings file; every failure gives
// false (acceleration on).
bool read_acceleration_off(const std::optional<std::filesystem::path>& settings_file);

struct EnvEdit {
  enum Kind { Keep, Set, Remove } kind = Keep;
  std::string value;
  bool operator==(const EnvEdit&) const = default;
};

// What to do with the browser-arguments variable. current is null when the
// variable is not set; its bytes may be invalid UTF-8.
EnvEdit edit_browser_args(bool acceleration_off, const char* current);

// Reads the setting and edits this process's environment to match.
// Returns the decision (acceleration off).
bool apply_acceleration_preread(const std::optional<std::filesystem::path>& app_data_dir);

// The program: never returns normally; the result is the exit code.
int run(int argc, char** argv);

}  // namespace qarn
