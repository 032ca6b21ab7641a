#pragma once
// A reader of gzip-compressed tar archives held in memory, read front to
// back: ustar, GNU long names and pax path records. Entry names are raw
// bytes to be compared; nothing here touches the file system.
//
// Error texts begin "invalid tar.gz archive: " (damaged or cut short) or
// "unsupported tar.gz archive: ".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::tgz {

struct Limits {
  std::uint64_t max_entry_size = 1ull << 30;
};

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool regular_file = false;  // links, folders and devices are not
  // The tar type flag ('0' file, '1' hard link, '2' symbolic link, '5'
  // folder, ...), the permission bits and, for links, the target.
  char type = '0';
  std::uint32_t mode = 0;
  std::string link_target;
};

class Reader {
 public:
  // Checks the gzip header and starts decompressing.
  static Result<Reader> open(std::string_view bytes, Limits limits = {});
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry, skipping what is left of the current one; none at the
  // end of the archive.
  Result<std::optional<Entry>> next();
  // The whole content of the entry that next() returned last.
  Result<std::string> read();

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qarn::tgz
