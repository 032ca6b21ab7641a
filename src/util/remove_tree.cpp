#include "util/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<Failure> cannot(const fs::path& path, std::string_view what) {
  return fail(fmt::format("cannot remove {}", path.string()), fmt::format("{}: {}", what, errno_text()));
}

struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;                  // its name in the folder above
  std::vector<std::string> folders;  // what is left to walk in it
};

// Removes the files and links in the folder fd and answers the names of
// the folders in it.
Result<std::vector<std::string>> clear_files(int fd, const fs::path& top) {
  // A descriptor of its own for the listing, which closedir closes.
  int listing = ::openat(fd, ".", kOpenFolder);
  if (listing < 0) return cannot(top, "open a folder in it");
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return cannot(top, "list a folder in it");
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  std::vector<std::string> folders;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return cannot(top, "list a folder in it");
      return folders;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_DIR) {
      if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return cannot(top, fmt::format("remove \"{}\" in it", name));
    }
    folders.emplace_back(name);
  }
}

}  // namespace

Status remove_tree(const fs::path& path_in) {
  const fs::path path = path_in.lexically_normal();
  fs::path parent_path = path.parent_path();
  if (parent_path.empty()) parent_path = ".";
  const std::string leaf = path.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return fail("cannot remove " + path.string(), "not a removable name");
  UniqueFd parent(::open(parent_path.c_str(), kOpenFolder & ~O_NOFOLLOW));
  if (!parent) return errno == ENOENT ? Status{} : cannot(path, "open the folder it is in");
  UniqueFd cur(::openat(parent.get(), leaf.c_str(), kOpenFolder));
  if (!cur) {
    // A file or a link goes as it is.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent.get(), leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
      return cannot(path, "unlink it");
    }
    return errno == ENOENT ? Status{} : cannot(path, "open it");
  }
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return cannot(path, "read it");
  const dev_t device = st.st_dev;
  // From the top down to the folder open now. The walk climbs back through
  // "..", checked against the level it left, so a folder moved meanwhile
  // is never taken for its old place.
  std::vector<Level> levels;
  levels.push_back({st.st_dev, st.st_ino, leaf, QARN_TRY(clear_files(cur.get(), path))});
  for (;;) {
    Level& here = levels.back();
    if (!here.folders.empty()) {
      const std::string name = std::move(here.folders.back());
      here.folders.pop_back();
      UniqueFd child(::openat(cur.get(), name.c_str(), kOpenFolder));
      if (!child) {
        if (errno == ENOENT) continue;
        // Replaced by a link or a file since it was listed: that goes as it is.
        if ((errno == ELOOP || errno == ENOTDIR) && (::unlinkat(cur.get(), name.c_str(), 0) == 0 || errno == ENOENT))
          continue;
        return cannot(path, fmt::format("open \"{}\" in it", name));
      }
      if (::fstat(child.get(), &st) != 0) return cannot(path, "read a folder in it");
      if (st.st_dev != device) return fail("cannot remove " + path.string(), "it holds another file system");
      auto folders = QARN_TRY(clear_files(child.get(), path));
      levels.push_back({st.st_dev, st.st_ino, name, std::move(folders)});
      cur = std::move(child);
      continue;
    }
    // This folder is empty now: climb to the one above and remove it there.
    const std::string name = std::move(here.name);
    levels.pop_back();
    if (levels.empty()) {
      if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return cannot(path, "remove it");
      return {};
    }
    UniqueFd up(::openat(cur.get(), "..", kOpenFolder));
    if (!up || ::fstat(up.get(), &st) != 0) return cannot(path, "climb back in it");
    if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino)
      return fail("cannot remove " + path.string(), "a folder in it was moved meanwhile");
    if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return cannot(path, "remove a folder in it");
    cur = std::move(up);
  }
}

}  // namespace qarn
