/*
 * Reads Zip archives held in memory, in three stages. open_archive finds the end record, checks
 * where the central directory lies and turns its headers into entries. open_entry refuses what
 * cannot be decoded and locates one entry's compressed bytes through its local header. read_entry
 * runs the matching decoder into a Sink, which holds the output to the declared size, and then
 * compares the checksum. Sizes, method and checksum come from the central directory, not from the
 * local header.
 */
#include "archive/zip_reader.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace qarn::zip {
namespace {

// Signatures are written as the numbers that a little-endian read yields: the bytes 50 4b 03 04
// become 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// Sizes of the fixed part of each record, signature included; names, extra fields and comments
// come on top.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint16_t kLzmaPropsSize = 5;

std::unexpected<Failure> invalid(std::string_view why) { return fail("invalid Zip archive", why); }
std::unexpected<Failure> unsupported(std::string_view why) { return fail("unsupported Zip archive", why); }

// Little-endian fields read from a bounded view; a read past the end is
// reported, never performed.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  // Precondition of the reads below, which do not check for themselves. pos_ must not have passed
  // the end, or the subtraction wraps to a huge number; so skip also needs its length checked
  // beforehand.
  bool has(std::size_t n) const { return n <= bytes_.size() - pos_; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::string_view bytes(std::size_t n) {
    auto v = bytes_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }
  std::size_t pos() const { return pos_; }

 private:
  std::uint64_t take(int n) {
    std::uint64_t v = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
    // bits of v.
    for (int i = 0; i < n; ++i) v |= std::uint64_t(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The caller must have made sure that four bytes exist at pos.
std::uint32_t sig_at(std::string_view bytes, std::size_t pos) {
  Cursor c(bytes.substr(pos, 4));
  return c.u32();
}

// Whether [offset, offset + size) lies within a buffer of total bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Subtracts rather than adds, because offset + size could wrap: offset 10 with size 2^64-1 would
  // sum to 9 and seem to fit in 100 bytes, while here the size is compared with 90 and refused.
  return offset <= total && size <= total - offset;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the directory must end at the latest
};

// Searches backwards, since the record sits at the end of the file and is followed only by a
// comment of variable length.
Result<std::size_t> find_eocd(std::string_view bytes) {
  if (bytes.size() < kEocdSize) return invalid("Could not find EOCD");
  const std::size_t last = bytes.size() - kEocdSize;
  // The comment length has 16 bits, so the record starts at most 65535 bytes before last. For a
  // file of 100000 bytes last is 99978 and first is 34443.
  const std::size_t first = last > 0xffff ? last - 0xffff : 0;
  std::optional<std::size_t> loose;
  for (std::size_t pos = last + 1; pos-- > first;) {
    if (sig_at(bytes, pos) != kEocdSig) continue;
    Cursor c(bytes.substr(pos + 20, 2));
    const std::size_t comment = c.u16();
    // A record whose comment ends the file exactly is the real one; a
    // signature inside a comment rarely lines up like that.
    if (pos + kEocdSize + comment == bytes.size()) return pos;
    // Fallback for archives with extra bytes after the comment. Scanning from the end, the first
    // such candidate kept is the one nearest to the end.
    if (!loose && pos + kEocdSize + comment <= bytes.size()) loose = pos;
  }
  if (loose) return *loose;
  return invalid("Could not find EOCD");
}

// Takes the directory's place from the end record, or from the Zip64 record when its locator is
// present, and checks it before anything is read or allocated by it.
Result<Directory> read_directory_location(std::string_view bytes) {
  const std::size_t eocd = QARN_TRY(find_eocd(bytes));
  Cursor c(bytes.substr(eocd + 4));
  const std::uint16_t disk = c.u16();
  const std::uint16_t cd_disk = c.u16();
  const std::uint16_t disk_entries = c.u16();
  Directory d;
  d.entries = c.u16();
  d.size = c.u32();
  d.offset = c.u32();
  d.end = eocd;

  // The Zip64 locator has a fixed size and stands directly before the end record, so it is looked
  // for at that one position. Once found, the Zip64 values replace the short ones even if those
  // were not saturated.
  if (eocd >= kZip64LocatorSize && sig_at(bytes, eocd - kZip64LocatorSize) == kZip64LocatorSig) {
    Cursor l(bytes.substr(eocd - kZip64LocatorSize + 4));
    const std::uint32_t z_disk = l.u32();
    const std::uint64_t z_offset = l.u64();
    const std::uint32_t disks = l.u32();
    if (z_disk != 0 || disks > 1) return unsupported("Multi-disk archives are not supported");
    const std::uint64_t z_end = eocd - kZip64LocatorSize;
    // The Zip64 record must end before its locator begins. This check also guarantees the bytes
    // for the signature test and for the reads that follow.
    if (!within(z_offset, kZip64EocdSize, z_end) || sig_at(bytes, z_offset) != kZip64EocdSig)
      return invalid("Invalid Zip64 end of central directory record");
    Cursor z(bytes.substr(z_offset + 4));
    z.skip(8 + 2 + 2);  // record size, versions
    const std::uint32_t zd = z.u32();
    const std::uint32_t zcd = z.u32();
    const std::uint64_t z_disk_entries = z.u64();
    d.entries = z.u64();
    d.size = z.u64();
    d.offset = z.u64();
    d.end = z_offset;
    if (zd != 0 || zcd != 0 || z_disk_entries != d.entries) return unsupported("Multi-disk archives are not supported");
  } else if (disk != 0 || cd_disk != 0 || disk_entries != d.entries) {
    return unsupported("Multi-disk archives are not supported");
  }
  // The directory has to end before the record that describes it, which is the Zip64 record when
  // there is one.
  if (!within(d.offset, d.size, d.end)) return invalid("Central directory lies outside the archive");
  // Each entry needs at least its fixed header, so 460 bytes hold 10 entries at most. This bounds
  // the reserve in open_archive, and dividing avoids the overflow that entries * kCentralSize
  // could have.
  if (d.entries > d.size / kCentralSize) return invalid("Central directory is too small for its entries");
  return d;
}

// Replaces the fields saturated at their maximum by their ZIP64 values.
Status apply_zip64_extra(std::string_view extra, Entry& e, bool need_usize, bool need_csize, bool need_offset) {
  Cursor c(extra);
  while (c.has(4)) {
    const std::uint16_t id = c.u16();
    const std::uint16_t len = c.u16();
    if (!c.has(len)) return invalid("Extra field exceeds its header");
    Cursor f(c.bytes(len));
    // c has already moved past this field's data, so continue goes on with the next field.
    if (id != 0x0001) continue;
    // The Zip64 field holds only the values that were saturated, in a fixed order: uncompressed
    // size, compressed size, offset. An unneeded value must therefore consume nothing; if only the
    // offset is saturated, it is the first eight bytes.
    auto field = [&](bool needed, std::uint64_t& out) -> bool {
      if (!needed) return true;
      if (!f.has(8)) return false;
      out = f.u64();
      return true;
    };
    if (!field(need_usize, e.uncompressed_size) || !field(need_csize, e.compressed_size) ||
        !field(need_offset, e.local_header_offset))
      return invalid("Zip64 extra field is too short");
    return {};
  }
  // A saturated field without its 64-bit value would leave 0xffffffff standing as a real size or
  // offset.
  if (need_usize || need_csize || need_offset) return invalid("Zip64 extra field is missing");
  return {};
}

// Output of a decoder, held to the entry's declared size.
class Sink {
 public:
  // Reserves the whole declared size at once, so the size must have been held to the limit first,
  // as open_entry does.
  explicit Sink(std::uint64_t expected) : expected_(expected) { out_.reserve(expected); }
  bool full() const { return out_.size() == expected_; }
  Status append(const char* p, std::size_t n) {
    // out_ never grows beyond expected_, so the difference cannot wrap. Refusing here stops an
    // overlong stream within one chunk instead of after it has been fully expanded.
    if (n > expected_ - out_.size()) return invalid("Entry is larger than its declared size");
    out_.append(p, n);
    return {};
  }
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  std::uint64_t expected_;
  std::string out_;
};

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxIn = 1u << 30;  // the decoders count input in 32 bits

// Decodes a Deflate stream up to its end marker; input after the marker is ignored.
Status inflate_raw(std::string_view in, Sink& sink) {
  z_stream z{};
  // Negative window bits select raw Deflate, as Zip entries carry no zlib or gzip header.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflate", "cannot start the decoder");
  std::array<char, kChunk> buf;
  std::size_t pos = 0;
  int rc = Z_OK;
  Status st;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && pos < in.size()) {
      const std::size_t n = std::min(in.size() - pos, kMaxIn);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = buf.size();
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buf.size() - z.avail_out;
    // Z_BUF_ERROR means that no progress was possible. With the input used up and no output
    // produced, the stream ended before its end marker.
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      st = invalid(rc == Z_BUF_ERROR ? "Deflate stream is truncated" : "Deflate stream is corrupt");
      break;
    }
    st = sink.append(buf.data(), produced);
    if (!st) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos >= in.size() && produced == 0) {
      st = invalid("Deflate stream is truncated");
      break;
    }
  }
  inflateEnd(&z);
  return st;
}

Status bunzip(std::string_view in, Sink& sink) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return fail("bzip2", "cannot start the decoder");
  std::array<char, kChunk> buf;
  std::size_t pos = 0;
  int rc = BZ_OK;
  Status st;
  while (rc != BZ_STREAM_END) {
    if (b.avail_in == 0 && pos < in.size()) {
      const std::size_t n = std::min(in.size() - pos, kMaxIn);
      b.next_in = const_cast<char*>(in.data() + pos);
      b.avail_in = static_cast<unsigned>(n);
      pos += n;
    }
    // Noted before the call, because a call may take the last input without giving output yet.
    // Only a call that started with no input and produced nothing proves truncation; bzip2 reports
    // that as BZ_OK, not as an error.
    const bool input_left = b.avail_in > 0;
    b.next_out = buf.data();
    b.avail_out = buf.size();
    rc = BZ2_bzDecompress(&b);
    const std::size_t produced = buf.size() - b.avail_out;
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      st = invalid("bzip2 stream is corrupt");
      break;
    }
    st = sink.append(buf.data(), produced);
    if (!st) break;
    if (rc == BZ_OK && !input_left && produced == 0) {
      st = invalid("bzip2 stream is truncated");
      break;
    }
  }
  BZ2_bzDecompressEnd(&b);
  return st;
}

// Limit on the memory of the XZ decoder, 256 MiB; a stream that needs more is reported as
// unsupported rather than corrupt.
constexpr std::uint64_t kXzMemLimit = 256ull << 20;

// Drives an lzma_stream; a raw LZMA1 stream without an end marker ends when
// the declared size has been produced.
Status run_lzma(lzma_stream& s, std::string_view in, Sink& sink, bool ends_at_size, std::string_view what) {
  std::array<char, kChunk> buf;
  s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  s.avail_in = in.size();
  while (true) {
    // Tested before decoding, so an entry of declared size 0 finishes without a decoder call.
    if (ends_at_size && sink.full()) return {};
    s.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    s.avail_out = buf.size();
    // LZMA_FINISH tells the decoder that no more input will come, which lets it report a cut
    // stream instead of waiting.
    const lzma_ret rc = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
    const std::size_t produced = buf.size() - s.avail_out;
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
      if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
        return unsupported(std::string(what) + " stream needs too much memory");
      if (rc == LZMA_BUF_ERROR) return invalid(std::string(what) + " stream is truncated");
      return invalid(std::string(what) + " stream is corrupt");
    }
    QARN_TRY_STATUS(sink.append(buf.data(), produced));
    if (rc == LZMA_STREAM_END) return {};
    if (produced == 0 && s.avail_in == 0) return invalid(std::string(what) + " stream is truncated");
  }
}

// expected is the entry's declared size and serves only to limit the window; the output limit
// itself is in sink.
Status unlzma(std::string_view in, std::uint64_t expected, Sink& sink) {
  // ZIP's LZMA header: version (2 bytes), properties size (2), properties.
  Cursor c(in);
  if (!c.has(4)) return invalid("LZMA header is truncated");
  c.skip(2);
  const std::uint16_t props_size = c.u16();
  if (props_size != kLzmaPropsSize || !c.has(props_size)) return invalid("LZMA header is invalid");
  const std::string_view props = c.bytes(props_size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(props.data()), props.size()) !=
      LZMA_OK)
    return invalid("LZMA properties are invalid");
  // The window never needs to be larger than the entry, so a hostile
  // dictionary size cannot make us allocate more than the declared size.
  auto* opts = static_cast<lzma_options_lzma*>(filters[0].options);
  // With a declared size of 1000 bytes the cap is the library's minimum of 4096, so a header
  // asking for 64 MiB gets a window of 4096 bytes.
  const std::uint64_t cap = std::max<std::uint64_t>(expected, LZMA_DICT_SIZE_MIN);
  opts->dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(opts->dict_size, cap));
  lzma_stream s = LZMA_STREAM_INIT;
  const lzma_ret rc = lzma_raw_decoder(&s, filters);
  // lzma_properties_decode was given no allocator, so the options came from malloc and are
  // released with free. This happens before rc is tested, so that both outcomes release them.
  std::free(filters[0].options);
  if (rc != LZMA_OK) return invalid("LZMA properties are invalid");
  // Whether or not an end marker follows, the entry ends at its declared
  // size.
  auto st = run_lzma(s, in.substr(c.pos()), sink, true, "LZMA");
  lzma_end(&s);
  return st;
}

Status unxz(std::string_view in, Sink& sink) {
  lzma_stream s = LZMA_STREAM_INIT;
  // Flags of 0 leave out concatenated decoding, so the first XZ stream ends the entry.
  if (lzma_stream_decoder(&s, kXzMemLimit, 0) != LZMA_OK) return fail("xz", "cannot start the decoder");
  auto st = run_lzma(s, in, sink, false, "XZ");
  lzma_end(&s);
  return st;
}

Status unzstd(std::string_view in, Sink& sink) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return fail("zstd", "cannot start the decoder");
  // Accepts windows up to 2^27 bytes (128 MiB); a frame asking for more fails with the
  // windowTooLarge code handled below.
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
  std::array<char, kChunk> buf;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  Status st;
  std::size_t rc = 1;
  while (true) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(rc)) {
      st = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
               ? unsupported("Zstandard stream needs too much memory")
               : invalid("Zstandard stream is corrupt");
      break;
    }
    st = sink.append(buf.data(), ob.pos);
    if (!st) break;
    // A frame is complete when rc is 0; further frames may follow.
    if (rc == 0 && ib.pos == ib.size) break;
    // The input is used up inside a frame and nothing more comes out. Without this test the loop
    // would never end on a cut stream.
    if (ob.pos == 0 && ib.pos == ib.size) {
      st = invalid("Zstandard stream is truncated");
      break;
    }
  }
  ZSTD_freeDCtx(d);
  return st;
}

}  // namespace

// Reads the directory only; local headers and data are left to open_entry, so a damaged entry does
// not keep the others from opening.
Result<Archive> open_archive(std::string_view bytes, Limits limits) {
  const Directory d = QARN_TRY(read_directory_location(bytes));
  Archive a;
  a.bytes = bytes;
  a.limits = limits;
  a.entries.reserve(d.entries);
  Cursor c(bytes.substr(d.offset, d.size));
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    // Covers every fixed field up to the local header offset, 46 bytes in all. The variable parts
    // get their own check once their lengths are known.
    if (!c.has(kCentralSize)) return invalid("Central directory is truncated");
    if (c.u32() != kCentralSig) return invalid("Invalid central directory header");
    Entry e;
    c.skip(4);  // versions
    e.flags = c.u16();
    e.method = c.u16();
    c.skip(4);  // time, date
    e.crc32 = c.u32();
    const std::uint32_t csize = c.u32();
    const std::uint32_t usize = c.u32();
    const std::uint16_t name_len = c.u16();
    const std::uint16_t extra_len = c.u16();
    const std::uint16_t comment_len = c.u16();
    const std::uint16_t disk = c.u16();
    c.skip(2 + 4);  // attributes
    const std::uint32_t offset = c.u32();
    if (!c.has(std::size_t(name_len) + extra_len + comment_len)) return invalid("Central directory is truncated");
    e.name = std::string(c.bytes(name_len));
    const std::string_view extra = c.bytes(extra_len);
    c.skip(comment_len);
    e.compressed_size = csize;
    e.uncompressed_size = usize;
    e.local_header_offset = offset;
    constexpr std::uint32_t kMax32 = 0xffffffff;
    // Runs after the 32-bit values are stored, as it overwrites just those equal to 0xffffffff.
    QARN_TRY_STATUS(apply_zip64_extra(extra, e, usize == kMax32, csize == kMax32, offset == kMax32));
    if (disk != 0 && disk != 0xffff) return unsupported("Multi-disk archives are not supported");
    // Compared as it is but opened only up to a NUL, such a name would be
    // two names at once.
    if (e.name.find('\0') != std::string::npos) return invalid("Entry name holds a NUL byte");
    a.entries.push_back(std::move(e));
  }
  return a;
}

// Checks one entry without decompressing it. The result points into archive.entries, so the
// archive must outlive it and its entries must stay in place.
Result<OpenedEntry> open_entry(const Archive& archive, std::size_t index) {
  if (index >= archive.entries.size()) return invalid("No such entry");
  const Entry& e = archive.entries[index];
  if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption)) || e.method == kMethodAes)
    return unsupported("Password required to decrypt file");
  switch (static_cast<Method>(e.method)) {
    case Method::stored:
    case Method::deflate:
    case Method::bzip2:
    case Method::lzma:
    case Method::zstd:
    case Method::xz:
      break;
    default:
      return unsupported("Compression method not supported");
  }
  // Must come before read_entry, whose Sink reserves this many bytes.
  if (e.uncompressed_size > archive.limits.max_entry_size) return unsupported("Entry is too large");
  if (e.method == 0 && e.compressed_size != e.uncompressed_size) return invalid("Stored entry's sizes differ");
  const std::string_view bytes = archive.bytes;
  if (!within(e.local_header_offset, kLocalSize, bytes.size()))
    return invalid("Local file header lies outside the archive");
  Cursor c(bytes.substr(e.local_header_offset, kLocalSize));
  if (c.u32() != kLocalSig) return invalid("Invalid local file header");
  c.skip(2);
  const std::uint16_t local_flags = c.u16();
  // The local header has its own flags, so encryption marked only there is refused too.
  if (local_flags & (kFlagEncrypted | kFlagStrongEncryption)) return unsupported("Password required to decrypt file");
  c.skip(2 + 4 + 4 + 4 + 4);  // method, time, date, crc, sizes: the directory's hold
  const std::uint64_t name_len = c.u16();
  const std::uint64_t extra_len = c.u16();
  // Uses the local header's own lengths, since its extra field may differ from the directory's. A
  // header at 100 with a name of 8 and an extra field of 28 bytes puts the data at 166.
  const std::uint64_t data = e.local_header_offset + kLocalSize + name_len + extra_len;
  if (!within(data, e.compressed_size, bytes.size())) return invalid("Entry data lies outside the archive");
  return OpenedEntry{&e, bytes.substr(data, e.compressed_size)};
}

// Expects an entry that open_entry accepted. Returns the content only when both its size and its
// checksum match the directory.
Result<std::string> read_entry(const OpenedEntry& opened) {
  const Entry& e = *opened.entry;
  Sink sink(e.uncompressed_size);
  const std::string_view in = opened.compressed;
  switch (static_cast<Method>(e.method)) {
    case Method::stored:
      QARN_TRY_STATUS(sink.append(in.data(), in.size()));
      break;
    case Method::deflate:
      QARN_TRY_STATUS(inflate_raw(in, sink));
      break;
    case Method::bzip2:
      QARN_TRY_STATUS(bunzip(in, sink));
      break;
    case Method::lzma:
      QARN_TRY_STATUS(unlzma(in, e.uncompressed_size, sink));
      break;
    case Method::xz:
      QARN_TRY_STATUS(unxz(in, sink));
      break;
    case Method::zstd:
      QARN_TRY_STATUS(unzstd(in, sink));
      break;
    default:
      return unsupported("Compression method not supported");
  }
  // Sink refuses only surplus output; a stream that ends properly but too early is caught here.
  if (!sink.full()) return invalid("Entry is smaller than its declared size");
  std::string out = sink.take();
  // crc32_z takes a size_t length, whereas crc32 would cut lengths beyond 32 bits.
  if (crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != e.crc32) return invalid("Invalid checksum");
  return out;
}

}  // namespace qarn::zip
