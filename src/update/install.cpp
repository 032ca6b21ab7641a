#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/tgz_reader.hpp"
#include "util/fd.hpp"
#include "util/remove_tree.hpp"

namespace qarn::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReplacedMark = ".qarn-replaced";
constexpr const char* kStagingInfix = ".update-";

std::unexpected<Failure> refused(std::string_view why) { return fail("The update archive is refused", why); }
std::unexpected<Failure> damaged(Failure why) { return fail("The update archive is damaged", std::move(why)); }

// The folder names and the last name of an entry; refuses what would leave
// the tree.
Result<std::vector<std::string>> entry_parts(std::string_view name) {
  // Each part is checked as the system calls will see it, which is only up
  // to a NUL.
  if (name.find('\0') != std::string_view::npos) return refused("an entry name holds a NUL byte");
  if (name.starts_with('/')) return refused(fmt::format("entry \"{}\" has an absolute name", name));
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    auto slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return refused(fmt::format("entry \"{}\" leaves its folder", name));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

// Opens the folder made of parts[0, count) below dir, creating what is
// missing and never following a link.
Result<UniqueFd> open_folder(int dir, const std::vector<std::string>& parts, std::size_t count,
                             std::string_view entry) {
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return fail("update install", fmt::format("cannot create a folder for \"{}\": {}", entry, errno_text()));
    UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return refused(fmt::format("entry \"{}\" goes through a link or a file", entry));
      return fail("update install", fmt::format("cannot open the folder of \"{}\": {}", entry, errno_text()));
    }
    cur = std::move(next);
  }
  return cur;
}

Status write_file(int dir, const std::string& leaf, std::string_view data, std::uint32_t mode, std::string_view entry) {
  // Only the permission bits that matter: readable by all, executable when
  // the archive says so; never set-id.
  const mode_t m = (mode & 0111) ? 0755 : 0644;
  UniqueFd fd(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
  if (fd.get() < 0) {
    if (errno == EEXIST) return refused(fmt::format("entry \"{}\" appears twice", entry));
    return fail("update install", fmt::format("cannot create \"{}\": {}", entry, errno_text()));
  }
  if (auto w = write_all(fd.get(), data); !w)
    return fail("update install", fmt::format("cannot write \"{}\": {}", entry, w.error().text));
  if (::fchmod(fd.get(), m) != 0 || ::fsync(fd.get()) != 0)
    return fail("update install", fmt::format("cannot finish \"{}\": {}", entry, errno_text()));
  return {};
}

// A link's target may be relative only, and must stay inside the tree when
// read from the link's own folder.
Status check_link_target(const std::vector<std::string>& parts, std::string_view target, std::string_view entry) {
  if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos)
    return refused(fmt::format("link \"{}\" points out of its folder", entry));
  std::vector<std::string_view> at(parts.begin(), parts.end() - 1);
  std::size_t pos = 0;
  while (pos <= target.size()) {
    auto slash = target.find('/', pos);
    std::string_view part = target.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") {
      if (at.empty()) return refused(fmt::format("link \"{}\" points out of its folder", entry));
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return {};
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.lexically_normal().string();
  auto i = inner.lexically_normal().string();
  return i == o || (i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/');
}

Status sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail("update install", "cannot sync " + dir.string());
  return {};
}

bool marked(const fs::path& tree) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(tree, ec)) &&
         fs::is_regular_file(fs::symlink_status(tree / kReplacedMark, ec));
}

}  // namespace

Status unpack_update(std::string_view archive, const fs::path& dest, InstallLimits limits) {
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail("update install", fmt::format("cannot open {}: {}", dest.string(), errno_text()));
  auto reader = tgz::Reader::open(archive);
  if (!reader) return damaged(reader.error());
  std::vector<fs::path> links;
  std::uint64_t total = 0, count = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return damaged(next.error());
    if (!*next) break;
    const tgz::Entry& e = **next;
    if (++count > limits.max_entries) return refused("too many entries");
    auto parts = QARN_TRY(entry_parts(e.name));
    // Before anything of it is made: no installed tree is nested so deep.
    if (parts.size() > limits.max_depth)
      return refused(fmt::format("an entry lies more than {} levels deep", limits.max_depth));
    if (parts.empty()) {
      if (e.type == '5') continue;  // the tree's top itself
      return refused(fmt::format("entry \"{}\" has no name", e.name));
    }
    switch (e.type) {
      case '5':
        QARN_TRY(open_folder(root.get(), parts, parts.size(), e.name));
        break;
      case '0':
      case '7': {
        total += e.size;
        if (total > limits.max_total_bytes) return refused("it unpacks to more than allowed");
        auto data = reader->read();
        if (!data) return damaged(data.error());
        UniqueFd dir = QARN_TRY(open_folder(root.get(), parts, parts.size() - 1, e.name));
        QARN_TRY_STATUS(write_file(dir.get(), parts.back(), *data, e.mode, e.name));
        break;
      }
      case '2': {
        QARN_TRY_STATUS(check_link_target(parts, e.link_target, e.name));
        UniqueFd dir = QARN_TRY(open_folder(root.get(), parts, parts.size() - 1, e.name));
        if (::symlinkat(e.link_target.c_str(), dir.get(), parts.back().c_str()) != 0) {
          if (errno == EEXIST) return refused(fmt::format("entry \"{}\" appears twice", e.name));
          return fail("update install", fmt::format("cannot create the link \"{}\": {}", e.name, errno_text()));
        }
        fs::path p = dest;
        for (const auto& part : parts) p /= part;
        links.push_back(std::move(p));
        break;
      }
      case '1':
        return refused(fmt::format("entry \"{}\" is a hard link", e.name));
      default:
        return refused(fmt::format("entry \"{}\" is not a file, folder or link", e.name));
    }
  }
  // Links that pass one by one may still lead out together (a link to "."
  // followed by ".."): each is resolved once the whole tree exists.
  std::error_code ec;
  const fs::path top = fs::canonical(dest, ec);
  if (ec) return fail("update install", fmt::format("cannot resolve {}: {}", dest.string(), ec.message()));
  for (const auto& link : links) {
    // Resolved from its own folder by hand: a link whose target is missing
    // is not followed by weakly_canonical.
    const fs::path target = fs::read_symlink(link, ec);
    fs::path resolved = ec ? fs::path() : fs::weakly_canonical(link.parent_path() / target, ec);
    if (ec || !within(resolved, top))
      return refused(fmt::format("link \"{}\" points out of its folder", link.lexically_relative(dest).string()));
  }
  return sync_folder(dest);
}

fs::path previous_tree(const fs::path& root) {
  fs::path r = root.lexically_normal();
  if (!r.has_filename()) r = r.parent_path();
  return r.parent_path() / (r.filename().string() + ".previous");
}

Result<fs::path> install_update(const fs::path& root_in, std::string_view program, std::string_view archive,
                                InstallLimits limits) {
  fs::path root = root_in.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec)))
    return fail("update install", fmt::format("{} is not the program's folder", root.string()));
  const fs::path parent = root.parent_path();

  std::string tmpl = (parent / (root.filename().string() + kStagingInfix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return fail("update install", fmt::format("cannot create a folder beside {}: {}", root.string(), errno_text()));
  const fs::path staging = tmpl;
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      if (path.empty()) return;
      (void)remove_tree(path);
    }
  } cleanup{staging};
  if (::chmod(staging.c_str(), 0755) != 0) return fail("update install", "cannot open up " + staging.string());

  QARN_TRY_STATUS(unpack_update(archive, staging, limits));
  struct stat st {};
  const fs::path new_program = staging / std::string(program);
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return refused(fmt::format("it holds no program \"{}\" at its top", program));

  const fs::path previous = previous_tree(root);
  if (fs::exists(fs::symlink_status(previous, ec))) {
    if (!marked(previous)) return fail("update install", fmt::format("{} is in the way", previous.string()));
    if (auto removed = remove_tree(previous); !removed) return fail("update install", removed.error());
  }
  // Marked before the swap, so that the old tree is known for ours however
  // the swap ends.
  const fs::path mark = root / kReplacedMark;
  {
    UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0)
      return fail("update install", fmt::format("cannot write into {}: {}", root.string(), errno_text()));
  }
  auto unmark = [&] { ::unlink(mark.c_str()); };

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    // The staging name now holds the old tree, kept (as "previous" when the
    // rename allows) until the new program has started.
    cleanup.path.clear();
    (void)::rename(staging.c_str(), previous.c_str());
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // A file system without an atomic exchange: two renames, undone when the
    // second fails.
    if (::rename(root.c_str(), previous.c_str()) != 0) {
      const std::string why = errno_text();
      unmark();
      return fail("update install", fmt::format("cannot move {} aside: {}", root.string(), why));
    }
    if (::rename(staging.c_str(), root.c_str()) != 0) {
      const std::string why = errno_text();
      (void)::rename(previous.c_str(), root.c_str());
      unmark();
      return fail("update install", fmt::format("cannot move the new tree into place: {}", why));
    }
    cleanup.path.clear();
  } else {
    const std::string why = errno_text();
    unmark();
    return fail("update install", fmt::format("cannot swap the new tree with {}: {}", root.string(), why));
  }
  (void)sync_folder(parent);
  return root / std::string(program);
}

void remove_staging_leftovers(const fs::path& root_in) {
  fs::path root = root_in.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  const std::string prefix = root.filename().string() + kStagingInfix;
  std::error_code ec;
  const fs::path running = fs::read_symlink("/proc/self/exe", ec);
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // mkdtemp's six characters after the prefix, folders only.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code type_ec;
    if (!fs::is_directory(fs::symlink_status(entry.path(), type_ec))) continue;
    // After a swap whose last rename failed, the old tree keeps this name
    // while its program may still run.
    if (!running.empty() && within(running, entry.path())) continue;
    // By descriptors: a tree nested past the path-length limit goes too.
    (void)remove_tree(entry.path());
  }
}

void remove_replaced_tree(const fs::path& root) {
  const fs::path previous = previous_tree(root);
  if (!marked(previous)) return;
  (void)remove_tree(previous);
}

}  // namespace qarn::update
