#pragma once
// Removing a whole tree by descriptors: each folder is opened below the
// one before it and its entries unlinked by name, so no path is ever built
// (a tree nested past the path-length limit goes as any other) and at most
// two folders are open at a time (one nested past the descriptor limit too).
// Links are removed, never followed; nothing on another file system is
// entered.
#include <filesystem>

#include "util/result.hpp"

namespace qarn {

// Removes path and, when it is a folder (not a link to one), everything in
// it. A path that does not exist is no error.
Status remove_tree(const std::filesystem::path& path);

}  // namespace qarn
