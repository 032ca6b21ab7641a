#pragma once
// File descriptors as the core uses them: one owner that closes, one loop
// that writes everything, one text for errno.
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace qarn {

// The system's text for an errno value.
std::string errno_text(int e = errno);

// Owns one descriptor and closes it when it goes; -1 is none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errors ignored) and takes fd.
  void reset(int fd = -1);
  // Closes the descriptor and reports the close's failure, which for a
  // written file can be the write's.
  Status close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes; the error is
// errno's text.
Status write_all(int fd, std::string_view bytes);
// The same on a socket, where a peer that has gone is an error (EPIPE)
// rather than a SIGPIPE that ends the process.
Status send_all(int fd, std::string_view bytes);

}  // namespace qarn
