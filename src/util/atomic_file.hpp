#pragma once
// A file that replaces its target only once it is complete: written to a
// temporary file in the target's folder, given its mode, synced, renamed
// over the target, and the folder synced so that the rename is durable too.
// A reader sees the old file or the new one, never a part of either.
//
// Every failing step answers "cannot <step> <target>: <cause>", with the
// steps "write" (creating, writing or closing the temporary file), "set the
// mode of", "sync" and "replace" (the rename).
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace qarn {

struct AtomicFileOptions {
  // The mode of the new file.
  unsigned mode = 0600;
  // A fixed name for the temporary file (a download's "<name>.part"),
  // truncated when it exists; without one, a fresh unique name beside the
  // target.
  std::optional<std::filesystem::path> temp_path;
  // Whether a temporary file that never replaced the target is removed.
  bool remove_on_failure = true;
};

class AtomicFile {
 public:
  static Result<AtomicFile> create(std::filesystem::path target, AtomicFileOptions options = {});
  AtomicFile(AtomicFile&& o) noexcept
      : target_(std::move(o.target_)),
        temp_(std::exchange(o.temp_, {})),
        fd_(std::move(o.fd_)),
        options_(std::move(o.options_)),
        replaced_(o.replaced_) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

  Status write(std::string_view bytes);
  // Mode, sync and close of the temporary file, then its rename over the
  // target and the folder's sync (whose failure is ignored). The two halves
  // are apart for callers that report them as steps of their own.
  Status finish();
  Status replace();
  Status commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd, AtomicFileOptions options)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)), options_(std::move(options)) {}
  std::unexpected<Failure> step_fail(std::string_view step, int e) const;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  AtomicFileOptions options_;
  bool replaced_ = false;
};

// The whole file at once.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// Makes the entries of a folder (a rename, a new file) durable; failures
// are ignored, as there is nothing left to undo.
void sync_folder(const std::filesystem::path& folder);

// What a replacement of p must replace so that a symbolic link at p stays
// a link: the end of its chain of links (relative ones read from their own
// folder), whether or not that exists yet; p itself when it is no link.
// The chain ends at a link that another user made: that link is replaced.
std::filesystem::path link_target(const std::filesystem::path& p);

// Removes the temporary files an interrupted replacement of target left
// behind (the process was killed between creating and renaming them): the
// unique names beside target, regular files only. Call before the first
// write of target, while nothing else writes it.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace qarn
