#pragma once
// How often a file has been put in place, as the kernel tells it: every
// atomic write renames its finished temporary file over the file, and a
// write in place closes the file after writing. Counts what the program
// did, without asking it.
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <string>

namespace qarn::testing {

class FileWrites {
 public:
  // Creates the file's folder when it is missing, so that the watch can
  // start before the first write.
  explicit FileWrites(const std::filesystem::path& file) : name_(file.filename().string()) {
    std::filesystem::create_directories(file.parent_path());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  // The writes since the watch started; -1 when it could not start.
  int count() {
    if (fd_ < 0) return -1;
    alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return writes_;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) ++writes_;
        at += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  int writes_ = 0;
};

}  // namespace qarn::testing
