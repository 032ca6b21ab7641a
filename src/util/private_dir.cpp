/*
 * Creates folders for one user and checks that they are closed to others. In both private_temp_dir
 * and make_private_data_dir the create step comes before the check, because creation accepts a
 * folder that already exists whatever its owner or mode. The first then only inspects and refuses,
 * while the second may also tighten the mode.
 */
#include "util/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace qarn {

Status check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("private folder", errno_text());
  if (!S_ISDIR(st.st_mode)) return fail("private folder", dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return fail("private folder", dir.string() + " belongs to another user");
  // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if ((st.st_mode & 077) != 0) return fail("private folder", dir.string() + " is open to other users");
  return {};
}

Status make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  // mkdir makes one level only, so parents come first: for a/b/c with only a present, b is made
  // before c. The comparison with dir ends the recursion at a root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) QARN_TRY_STATUS(make_private_dirs(dir.parent_path()));
  // Another process may create the folder after the look above, so EEXIST is no failure; the next
  // check catches a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create folder {}", dir.string()), std::strerror(errno));
  if (!std::filesystem::is_directory(dir, ec))
    return fail(fmt::format("cannot create folder {}", dir.string()), "not a folder");
  return {};
}

Status make_private_data_dir(const std::filesystem::path& dir) {
  QARN_TRY_STATUS(make_private_dirs(dir));
  struct stat st {
  }, link{};
  // stat describes the folder a link leads to, lstat the link itself; the owner of each is tested
  // separately.
  if (::stat(dir.c_str(), &st) != 0 || ::lstat(dir.c_str(), &link) != 0)
    return fail(fmt::format("cannot use the data folder {}", dir.string()), errno_text());
  // A link to the folder is the user's own arrangement only when it is theirs.
  if (S_ISLNK(link.st_mode) && link.st_uid != ::getuid())
    return fail(fmt::format("the data folder {} is a link that another user made", dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("the data folder {} is not a folder", dir.string()));
  if (st.st_uid != ::getuid())
    return fail(fmt::format("the data folder {} belongs to another user (uid {})", dir.string(), st.st_uid));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0 && errno != EROFS)
    return fail(fmt::format("the data folder {} is open to other users and cannot be closed", dir.string()),
                errno_text());
  return {};
}

Result<std::filesystem::path> private_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR would make the folder depend on the working directory, so it gives /tmp, as
  // an unset or empty one does.
  std::filesystem::path base = (tmp && *tmp == '/') ? tmp : "/tmp";
  auto dir = base / fmt::format("qarn-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("private folder", fmt::format("cannot create {}: {}", dir.string(), errno_text()));
  QARN_TRY_STATUS(check_private_dir(dir));
  return dir;
}

}  // namespace qarn
