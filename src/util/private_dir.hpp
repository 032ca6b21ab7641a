#pragma once
#include <filesystem>

#include "util/result.hpp"

namespace qarn {

// A folder of this user's own under the shared temporary folder
// (/tmp/qarn-<uid>), created 0700 and checked to be ours: a real folder, not
// a link, owned by us, closed to others. Nothing is trusted there otherwise.
Result<std::filesystem::path> private_temp_dir();

// Checks that an existing path is a folder we own that others cannot enter.
Status check_private_dir(const std::filesystem::path& dir);

// The folder of the program's data (settings file, logs, lock): created
// like make_private_dirs; one that exists must be a folder of ours, and is
// closed to others when it is open (a read-only one, which nobody can
// write, is taken as it is). Another user's folder, or one that others may
// enter and that cannot be closed, is refused with a text that names the
// folder and says why.
Status make_private_data_dir(const std::filesystem::path& dir);

// Creates dir and its missing parents, each 0700, so that the folders of our
// data are closed to others whichever part of the program makes them first.
// Folders that exist are left as they are.
Status make_private_dirs(const std::filesystem::path& dir);

}  // namespace qarn
