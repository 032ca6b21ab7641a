/*
 * Replaces files by way of a temporary one, and holds the helpers that sync folders, follow links
 * and clear leftovers. An AtomicFile goes from create through write to finish and then replace;
 * commit runs the last two. After finish the descriptor is closed, so no write may follow it. An
 * early return at any step leaves the cleanup to the destructor.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qarn {

namespace fs = std::filesystem;

namespace {

// A bare file name has an empty parent path, which open would refuse; "." names the same folder.
fs::path folder_of(const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); }

}  // namespace

Result<AtomicFile> AtomicFile::create(fs::path target, AtomicFileOptions options) {
  fs::path temp;
  UniqueFd fd;
  if (options.temp_path) {
    temp = *options.temp_path;
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  } else {
    // Hidden, so that a folder listing in between shows only real files.
    std::string name = (folder_of(target) / fmt::format(".{}.tmp-XXXXXX", target.filename().string())).string();
    // mkostemp overwrites the X's in name itself, so temp may be taken from it only afterwards.
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));  // made 0600
    temp = name;
  }
  if (!fd) return fail(fmt::format("cannot write {}", target.string()), errno_text());
  return AtomicFile(std::move(target), std::move(temp), std::move(fd), std::move(options));
}

AtomicFile::~AtomicFile() {
  if (temp_.empty()) return;  // moved from
  fd_.reset();
  // After a successful rename the temporary name is no longer ours, hence the check of replaced_.
  if (!replaced_ && options_.remove_on_failure) ::unlink(temp_.c_str());
}

std::unexpected<Failure> AtomicFile::step_fail(std::string_view step, int e) const {
  return fail(fmt::format("cannot {} {}", step, target_.string()), errno_text(e));
}

Status AtomicFile::write(std::string_view bytes) {
  if (auto w = write_all(fd_.get(), bytes); !w)
    return fail(fmt::format("cannot write {}", target_.string()), w.error());
  return {};
}

Status AtomicFile::finish() {
  // The file was opened as 0600 or already existed with another mode; fchmod sets the wanted one
  // exactly, whatever the umask. It needs the descriptor still open.
  if (::fchmod(fd_.get(), static_cast<mode_t>(options_.mode)) != 0) return step_fail("set the mode of", errno);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd_.get()) != 0) return step_fail("sync", errno);
  if (auto c = fd_.close(); !c) return fail(fmt::format("cannot write {}", target_.string()), c.error());
  return {};
}

Status AtomicFile::replace() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return step_fail("replace", errno);
  // Set before the folder's sync, since from here on the target is the new file.
  replaced_ = true;
  sync_folder(folder_of(target_));
  return {};
}

Status AtomicFile::commit() {
  QARN_TRY_STATUS(finish());
  return replace();
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  auto file = QARN_TRY(AtomicFile::create(target, {.mode = mode}));
  QARN_TRY_STATUS(file.write(bytes));
  return file.commit();
}

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

fs::path link_target(const fs::path& p) {
  fs::path at = p;
  // As many links as the system follows in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A link that another user made is replaced, never followed: ours
    // would land in whatever file it names.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) break;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) break;
    // A link /a/b to "c/d" leads on to /a/c/d. After 40 hops, as in a loop, the path reached so
    // far is returned.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) of "." + string.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // mkostemp's six characters after the prefix, nothing else.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code type_ec;
    // A link is skipped explicitly because is_regular_file follows it and would answer for the
    // file behind it.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    std::filesystem::remove(entry.path(), type_ec);
  }
}

}  // namespace qarn
