#pragma once
// The updater plug-in's commands: check the release feed, then download,
// verify and install the offered update, reporting the download's progress
// as events. One check's offer is what a later download installs; only one
// download runs at a time, and a check while it runs changes nothing.
//
// Progress goes out as the event "updater://download" with the payloads
//   {"event": "Started",  "data": {"contentLength": N or null}}
//   {"event": "Progress", "data": {"chunkLength": N}}   (chunks add up to the bytes received)
//   {"event": "Finished"}
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "update/feed.hpp"

namespace qarn::update {

inline constexpr const char* kDownloadEvent = "updater://download";
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull * 1024 * 1024;

// Where updates come from and go to. Built from the built-in configuration
// and the running program; a test places its own under the application's
// management (its feed, its throwaway key, a temporary tree).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public key (file text or its Base64)
  std::string current_version;
  std::filesystem::path install_root;  // the folder that holds the program
  std::string program;                 // the program's file name in it
  std::filesystem::path download_dir;  // private folder for the archive
};

// The running program's folder and file name (from /proc/self/exe).
std::optional<std::pair<std::filesystem::path, std::string>> running_program();

// `plugin:updater|check`: the offer as {version, currentVersion, date, body},
// or null when the feed names no newer version.
Answer check_for_update(App& app, const UpdaterSettings& settings);

// `plugin:updater|download_and_install` {version?}: answers null once the new
// tree is in place; the program then restarts into it.
Answer download_and_install(App& app, const UpdaterSettings& settings, const Json& args);

// What updates killed before their end left (a staging folder beside the
// program's, a download in the private folder): removed at start and by
// every check, while no install runs.
void remove_update_leftovers(App& app, const UpdaterSettings& settings);

// The program an update installed in this run, for the restart to start.
std::optional<std::filesystem::path> installed_program(App& app);

}  // namespace qarn::update
