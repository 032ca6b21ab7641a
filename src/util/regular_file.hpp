#pragma once
// Files the program opens in folders its user can change (the settings, the
// logs, the desktop's lists): a FIFO, a device or a socket put in the place
// of one must neither block the open nor feed bytes without end. They are
// taken only as regular files, opened without blocking, and read within a
// bound.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "util/fd.hpp"

namespace qarn {

struct FileError {
  enum Kind { Missing, NotRegular, TooLarge, Failed };
  Kind kind = Failed;
  std::string text;  // the cause: the system's text, "not a regular file", ...
};

template <typename T>
using FileResult = std::expected<T, FileError>;

// Opens path with flags (O_NONBLOCK, O_NOCTTY and O_CLOEXEC added; mode for
// O_CREAT) and answers the descriptor only when it is a regular file. Links
// are followed; what they lead to must be a regular file too.
FileResult<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// The whole file when it holds at most max_bytes, else TooLarge; no more
// than max_bytes + 1 bytes are ever read, even from a file that grows.
FileResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The file's last max_bytes, or all of it when it is shorter.
FileResult<std::string> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qarn
