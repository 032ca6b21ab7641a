/*
 * Turns byte strings into compressed streams and whole ZIP archives, all in memory. build_zip goes
 * over its items twice: first it writes local headers and data and notes where each starts, then
 * it writes the central directory, which needs those offsets and sizes, and last the end records.
 * compress_for picks the encoder from the item's method number. The put helpers append fields in
 * call order, so the sequence of calls is itself the record layout.
 */
#pragma once
// Archives made in tests: a ZIP writer with every method the reader knows
// (and a way to force ZIP64 records), and gzip for hand-made tar streams.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::testing {

// Low byte first, as ZIP wants: 0x031e is appended as 1e 03.
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
inline void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
// Overwrites four bytes where they stand, so later offsets stay valid; at + 4 must not pass the
// end of s, since the index is unchecked.
inline void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
}
inline void set16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = char(v & 0xff);
  s[at + 1] = char(v >> 8);
}

inline std::string deflate_raw(std::string_view in) {
  z_stream z{};
  // Negative window bits leave out zlib's header and checksum trailer: a ZIP entry carries bare
  // deflate data and keeps its CRC in the headers.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked after deflateInit2; with that much
  // room one Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib wrap the data in a gzip header and trailer.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2(std::string_view in) {
  // bzip2's documented worst case, 1% plus 600 bytes: 1000 bytes of input get 1610. len goes in as
  // the capacity and comes back as the size written.
  unsigned len = static_cast<unsigned>(in.size() * 1.01 + 600);
  std::string out(len, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), in.size(), 1, 0, 0);
  out.resize(len);
  return out;
}

// ZIP's LZMA: version, properties size, properties, then raw LZMA1 data
// (which this encoder ends with an end marker).
inline std::string zip_lzma(std::string_view in) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  lzma_properties_encode(&filters[0], props);
  std::string out;
  out.push_back(char(20));
  out.push_back(char(0));
  // The length of the properties that follow, so the raw data starts 2 + 2 + 5 = 9 bytes in.
  put16(out, 5);
  out.append(reinterpret_cast<char*>(props), 5);
  std::string body(in.size() + in.size() / 2 + 1024, '\0');
  std::size_t pos = 0;
  lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                         reinterpret_cast<std::uint8_t*>(body.data()), &pos, body.size());
  body.resize(pos);
  return out + body;
}

inline std::string xz(std::string_view in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

inline std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

struct ZipItem {
  std::string name;
  std::string data;  // uncompressed
  std::uint16_t method = 8;
  // Copied into both headers as it is; it does not change how the data is encoded.
  std::uint16_t flags = 0;
  // The CRC and the uncompressed size still come from data, so the two can be made to disagree. An
  // empty string counts as given.
  std::optional<std::string> compressed;  // instead of compressing data
};

inline std::string compress_for(std::uint16_t method, std::string_view data) {
  switch (method) {
    case 0:
      return std::string(data);
    case 8:
      return deflate_raw(data);
    case 12:
      return bzip2(data);
    case 14:
      return zip_lzma(data);
    case 93:
      return zstd(data);
    case 95:
      return xz(data);
    default:
      // An unknown method stores the bytes unchanged, while the headers still carry its number.
      return std::string(data);
  }
}

// Where the builder put things, for tests that damage them.
struct ZipLayout {
  // Offsets of the header signatures, in the order of the items.
  std::vector<std::size_t> local_offsets;
  std::vector<std::size_t> central_offsets;
  std::size_t central_offset = 0;
  std::size_t eocd_offset = 0;
};

// A ZIP archive; zip64 saturates the sizes and offsets of every central
// header and writes the ZIP64 end records, as large archives do.
inline std::string build_zip(const std::vector<ZipItem>& items, bool zip64 = false, ZipLayout* layout = nullptr,
                             std::string_view comment = {}) {
  ZipLayout lay;
  std::string out;
  std::vector<std::string> compressed;
  for (const auto& it : items) {
    // Kept for the second pass, which needs the compressed sizes again.
    compressed.push_back(it.compressed ? *it.compressed : compress_for(it.method, it.data));
    const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size());
    lay.local_offsets.push_back(out.size());
    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, it.flags);
    put16(out, it.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // The local header holds the real sizes even with zip64; only the central header and end
    // record are saturated.
    put32(out, compressed.back().size());
    put32(out, it.data.size());
    put16(out, it.name.size());
    put16(out, 0);
    out += it.name;
    out += compressed.back();
  }
  lay.central_offset = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size());
    lay.central_offsets.push_back(out.size());
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      // Three 8-byte values, in the order the format fixes: uncompressed size, compressed size,
      // local header offset.
      put16(extra, 24);
      put64(extra, it.data.size());
      put64(extra, compressed[i].size());
      put64(extra, lay.local_offsets[i]);
    }
    put32(out, 0x02014b50);
    put16(out, 0x031e);
    put16(out, zip64 ? 45 : 20);
    put16(out, it.flags);
    put16(out, it.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // All ones sends the reader to the ZIP64 extra field for the real value.
    put32(out, zip64 ? 0xffffffff : compressed[i].size());
    put32(out, zip64 ? 0xffffffff : it.data.size());
    put16(out, it.name.size());
    put16(out, extra.size());
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, zip64 ? 0xffffffff : lay.local_offsets[i]);
    out += it.name;
    out += extra;
  }
  // Taken before any end record is appended, or their bytes would count as directory.
  const std::size_t cd_size = out.size() - lay.central_offset;
  if (zip64) {
    const std::size_t z = out.size();
    put32(out, 0x06064b50);
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, items.size());
    put64(out, items.size());
    put64(out, cd_size);
    put64(out, lay.central_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator points back to the start of the ZIP64 end record, which is why z was noted
    // before writing it.
    put64(out, z);
    put32(out, 1);
  }
  lay.eocd_offset = out.size();
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xffff : items.size());
  put16(out, zip64 ? 0xffff : items.size());
  put32(out, zip64 ? 0xffffffff : cd_size);
  put32(out, zip64 ? 0xffffffff : lay.central_offset);
  // A 16-bit length, so the comment must not exceed 65535 bytes.
  put16(out, comment.size());
  out += comment;
  if (layout) *layout = lay;
  return out;
}

}  // namespace qarn::testing
