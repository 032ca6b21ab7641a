#pragma once
// Whole-file reads and writes for tests, and trees nested past the
// path-length limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qarn::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders; replaces the file.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Makes top (missing) with depth folders nested in it, each named name, by
// descriptors: no path reaches the bottom. There, when given, a link named
// "out" to link_target. False when any step fails.
inline bool nest_folders(const std::filesystem::path& top, int depth, const std::string& name,
                         const std::filesystem::path& link_target = {}) {
  if (!std::filesystem::create_directory(top)) return false;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int next =
        ::mkdirat(fd, name.c_str(), 0755) == 0 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const bool linked = link_target.empty() || ::symlinkat(link_target.c_str(), fd, "out") == 0;
  ::close(fd);
  return linked;
}

// While it lives, this process may hold only 128 descriptors (the soft
// limit; the old one comes back after).
class FewDescriptors {
 public:
  FewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit few = old_;
    few.rlim_cur = std::min<rlim_t>(128, old_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &few);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit old_{};
};

// 300 folders of 250-byte names: deeper than FewDescriptors lets a walk
// hold a descriptor per folder, and a path to the bottom is 18 times the
// system's limit (PATH_MAX), yet quick to make and remove.
inline bool nest_past_limits(const std::filesystem::path& top, const std::filesystem::path& link_target = {}) {
  return nest_folders(top, 300, std::string(250, 'd'), link_target);
}

}  // namespace qarn::testing
