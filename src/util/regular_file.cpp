/*
 * Opens files only when they are regular and reads them within a byte limit, sorting failures into
 * FileError kinds. Both readers get their descriptor from open_regular_file and collect the bytes
 * through read_up_to. They take the size from that descriptor, so it describes the file being read
 * even if the path is replaced meanwhile.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace qarn {

namespace {

std::unexpected<FileError> file_error(FileError::Kind kind, std::string text) {
  return std::unexpected(FileError{kind, std::move(text)});
}

std::unexpected<FileError> not_regular() { return file_error(FileError::NotRegular, "not a regular file"); }

std::unexpected<FileError> too_large(std::size_t max_bytes) {
  return file_error(FileError::TooLarge, fmt::format("larger than {} bytes", max_bytes));
}

// Reads up to n bytes at offset (or from the current position when offset
// is negative); fewer only at the end of the file.
FileResult<std::string> read_up_to(int fd, std::size_t n, off_t offset) {
  std::string out;
  char chunk[65536];
  while (out.size() < n) {
    // For n = 100000 the first round asks for 65536 bytes and, if all arrive, the second for
    // 34464.
    const std::size_t want = std::min(sizeof chunk, n - out.size());
    const ssize_t got =
        offset < 0 ? ::read(fd, chunk, want) : ::pread(fd, chunk, want, offset + static_cast<off_t>(out.size()));
    // A signal came before any byte was read, so the same request is made again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return file_error(FileError::Failed, errno_text());
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

FileResult<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  struct stat st {};
  // Looked at first, so that a device is not even opened (an open can have
  // effects of its own); the check on the descriptor below closes the race.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular();
  // O_NONBLOCK keeps a FIFO that appeared after the look above from stalling the open. A failed
  // stat is not reported there, since O_CREAT may be about to create the file.
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return file_error(errno == ENOENT ? FileError::Missing : FileError::Failed, errno_text());
  if (::fstat(fd.get(), &st) != 0) return file_error(FileError::Failed, errno_text());
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Non-blocking mode served only the open, so it is cleared before the descriptor is handed over.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

FileResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  struct stat st {};
  // This refuses a large file before reading it. A file that reports less than it holds, or grows,
  // is caught after the read.
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
  // The extra byte tells a full file from one too long: with a limit of 10, 10 bytes are returned
  // and 11 give TooLarge.
  auto bytes = read_up_to(fd->get(), max_bytes + 1, -1);
  if (bytes && bytes->size() > max_bytes) return too_large(max_bytes);
  return bytes;
}

FileResult<std::string> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return file_error(FileError::Failed, errno_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 100 bytes with a limit of 30 is read from offset 70. Bytes appended after fstat do
  // not move this start.
  const off_t from = size > max_bytes ? static_cast<off_t>(size - max_bytes) : 0;
  return read_up_to(fd->get(), max_bytes, from);
}

}  // namespace qarn
