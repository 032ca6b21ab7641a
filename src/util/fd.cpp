#include "util/fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qarn {

std::string errno_text(int e) { return std::strerror(e); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux frees the descriptor even when close fails: never retry it.
  if (::close(release()) != 0) return fail(errno_text());
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    // A regular file or pipe that takes nothing without an error is full.
    if (n == 0) return fail(errno_text(ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) return fail(errno_text(EPIPE));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qarn
