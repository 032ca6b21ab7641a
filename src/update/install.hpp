#pragma once
// Installing an update archive: a gzip-compressed tar of the program's
// installed tree (what `cmake --install` lays down: the program and its
// resources), entries relative to the tree's top.
//
// The archive is unpacked into a new folder beside the installed tree; no
// entry may leave that folder (absolute names, "..", links pointing out,
// hard links and devices are refused) and nothing is ever written through a
// link. Only when the whole tree is unpacked and holds the program are the
// two folders swapped by rename; the old tree stays beside the new one as
// "<tree>.previous" until the new program has started and removes it. Any
// failure before the swap removes the new folder and leaves the installed
// tree as it was.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::update {

struct InstallLimits {
  std::uint64_t max_total_bytes = 4ull << 30;
  std::uint64_t max_entries = 200'000;
  // Levels of one entry: the folders it lies in and itself.
  std::size_t max_depth = 64;
};

// Unpacks archive into dest, an existing empty folder.
Status unpack_update(std::string_view archive, const std::filesystem::path& dest, InstallLimits limits = {});

// Unpacks, checks that the tree holds program (a regular executable file at
// its top) and swaps it with root. Answers the new program's path.
Result<std::filesystem::path> install_update(const std::filesystem::path& root, std::string_view program,
                                             std::string_view archive, InstallLimits limits = {});

// "<root>.previous", the tree an update replaced.
std::filesystem::path previous_tree(const std::filesystem::path& root);

// Removes the tree an earlier update replaced, when it carries the mark the
// install left in it (a folder of that name the updater did not make stays).
void remove_replaced_tree(const std::filesystem::path& root);

// Removes the "<root>.update-XXXXXX" folders that installs killed before
// their end left beside root, except one the running program lies in. Only
// while no install runs.
void remove_staging_leftovers(const std::filesystem::path& root);

}  // namespace qarn::update
