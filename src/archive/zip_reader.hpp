#pragma once
// A ZIP reader over bytes held in memory: stored, Deflate, bzip2, LZMA, XZ
// and Zstandard entries, ZIP64 archives. Every offset and size read from the
// archive is checked against the bytes before it is used, and every entry's
// size and CRC-32 are checked after it is decompressed. Entry names are raw
// bytes to be compared; nothing here touches the file system.
//
// Error texts: "invalid Zip archive: ..." for damaged bytes,
// "unsupported Zip archive: ..." for what this reader does not handle
// (encrypted entries: "unsupported Zip archive: Password required to decrypt
// file").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qarn::zip {

enum class Method : std::uint16_t {
  stored = 0,
  deflate = 8,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
};

struct Entry {
  std::string name;  // as stored, never a path of ours
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

struct Limits {
  // An entry that declares more than this is refused before anything is
  // allocated for it.
  std::uint64_t max_entry_size = 1ull << 30;
};

// The central directory of an archive; it refers to the bytes it was opened
// on, which must outlive it.
struct Archive {
  std::string_view bytes;
  std::vector<Entry> entries;
  Limits limits;
};

// Finds the end-of-central-directory record (and the ZIP64 records) and
// reads the central directory.
Result<Archive> open_archive(std::string_view bytes, Limits limits = {});

// Checks that an entry can be read: it is not encrypted, its method is
// supported, its size is within the limits, and its local header and data
// lie within the bytes.
struct OpenedEntry {
  const Entry* entry = nullptr;
  std::string_view compressed;
};
Result<OpenedEntry> open_entry(const Archive& archive, std::size_t index);

// The whole decompressed content, checked against the declared size and the
// CRC-32.
Result<std::string> read_entry(const OpenedEntry& opened);

}  // namespace qarn::zip
