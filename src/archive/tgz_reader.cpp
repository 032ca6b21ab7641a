#include "archive/tgz_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qarn::tgz {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxLongName = 64 * 1024;
constexpr std::uint64_t kMaxPaxHeader = 1024 * 1024;

std::unexpected<Failure> invalid(std::string_view why) { return fail("invalid tar.gz archive", why); }

std::string fmt_nul(std::string_view what) { return std::string(what) + " holds a NUL byte"; }

// Octal, space or NUL terminated; or base-256 with the top bit set.
std::optional<std::uint64_t> parse_number(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    if (static_cast<unsigned char>(f[0]) != 0x80) return std::nullopt;  // negative or too wide
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = v * 8 + (f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

// A name or link target of a header field or a GNU long-name entry, as the
// system calls will see it: up to its first NUL, which may be followed only
// by more NULs. Bytes after that NUL would make it one name when compared
// and another when created ("..\0a" passes a ".." check and is "..").
Result<std::string> c_name(std::string_view f, std::string_view what) {
  const std::size_t end = f.find('\0');
  if (end == std::string_view::npos) return std::string(f);
  if (f.find_first_not_of('\0', end) != std::string_view::npos) return invalid(fmt_nul(what));
  return std::string(f.substr(0, end));
}

bool checksum_ok(const char* h) {
  const auto want = parse_number(std::string_view(h + 148, 8));
  if (!want) return false;
  std::uint64_t u = 0;
  std::int64_t s = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const unsigned char c = in_field ? ' ' : static_cast<unsigned char>(h[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  return *want == u || static_cast<std::int64_t>(*want) == s;
}

// "len key=value\n" records; the last one of key wins.
std::optional<std::string> pax_record(std::string_view data, std::string_view key) {
  std::optional<std::string> path;
  while (!data.empty()) {
    const std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    std::uint64_t n = 0;  // decimal, the record's whole length
    bool ok = sp > 0;
    for (std::size_t i = 0; i < sp && ok; ++i) {
      ok = data[i] >= '0' && data[i] <= '9' && n < (1ull << 40);
      n = n * 10 + (data[i] - '0');
    }
    if (!ok || n <= sp + 1 || n > data.size() || data[n - 1] != '\n') break;
    const std::string_view rec = data.substr(sp + 1, n - sp - 2);
    const std::size_t eq = rec.find('=');
    if (eq != std::string_view::npos && rec.substr(0, eq) == key) path = std::string(rec.substr(eq + 1));
    data.remove_prefix(n);
  }
  return path;
}

}  // namespace

struct Reader::State {
  std::string_view bytes;
  Limits limits;
  z_stream z{};
  bool z_live = false;
  bool gz_done = false;  // all gzip members consumed
  bool tar_done = false;
  std::size_t in_pos = 0;
  std::uint64_t left = 0;     // data bytes of the current entry not yet read
  std::uint64_t padding = 0;  // bytes up to the next block
  bool can_read = false;

  ~State() {
    if (z_live) inflateEnd(&z);
  }

  // Fills exactly n bytes (or fewer at the end of the compressed stream).
  Result<std::size_t> pull(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && !gz_done) {
      if (z.avail_in == 0) {
        const std::size_t take = std::min<std::size_t>(bytes.size() - in_pos, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_pos));
        z.avail_in = static_cast<uInt>(take);
        in_pos += take;
      }
      z.next_out = reinterpret_cast<Bytef*>(out + got);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(n - got, 1u << 30));
      const uInt before_out = z.avail_out;
      const uInt before_in = z.avail_in;
      const int rc = inflate(&z, Z_NO_FLUSH);
      got += before_out - z.avail_out;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow; trailing zeros are padding.
        const std::size_t rest_at = in_pos - z.avail_in;
        const std::string_view rest = bytes.substr(rest_at);
        if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) != 0x1f ||
            static_cast<unsigned char>(rest[1]) != 0x8b) {
          gz_done = true;
          break;
        }
        inflateReset(&z);
        continue;
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && before_out != z.avail_out)) {
        if (rc == Z_BUF_ERROR) return invalid("gzip stream is truncated");
        return invalid("gzip stream is corrupt");
      }
      if (before_in == z.avail_in && before_out == z.avail_out && in_pos >= bytes.size())
        return invalid("gzip stream is truncated");
    }
    return got;
  }

  Status pull_exact(char* out, std::size_t n) {
    const std::size_t got = QARN_TRY(pull(out, n));
    if (got != n) return invalid("Archive is truncated");
    return {};
  }

  Status skip(std::uint64_t n) {
    std::array<char, 64 * 1024> buf;
    while (n > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
      QARN_TRY_STATUS(pull_exact(buf.data(), step));
      n -= step;
    }
    return {};
  }

  // Data of a metadata entry (long name, pax header), within a small cap.
  Result<std::string> small_data(std::uint64_t size, std::uint64_t cap) {
    if (size > cap) return invalid("Metadata entry is too large");
    std::string s(size, '\0');
    QARN_TRY_STATUS(pull_exact(s.data(), s.size()));
    QARN_TRY_STATUS(skip((kBlock - size % kBlock) % kBlock));
    return s;
  }
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::string_view bytes, Limits limits) {
  if (bytes.size() < 18 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
    return invalid("Not a gzip stream");
  auto s = std::make_unique<State>();
  s->bytes = bytes;
  s->limits = limits;
  if (inflateInit2(&s->z, 16 + MAX_WBITS) != Z_OK) return fail("inflate", "cannot start the decoder");
  s->z_live = true;
  return Reader(std::move(s));
}

Result<std::optional<Entry>> Reader::next() {
  State& s = *s_;
  if (s.tar_done) return std::optional<Entry>{};
  s.can_read = false;
  QARN_TRY_STATUS(s.skip(s.left + s.padding));
  s.left = s.padding = 0;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::array<char, kBlock> h;
  while (true) {
    const std::size_t got = QARN_TRY(s.pull(h.data(), h.size()));
    if (got == 0 && s.gz_done) {
      // No end-of-archive blocks; some writers leave them out.
      s.tar_done = true;
      return std::optional<Entry>{};
    }
    if (got != h.size()) return invalid("Archive is truncated");
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) {
      s.tar_done = true;
      return std::optional<Entry>{};
    }
    if (!checksum_ok(h.data())) return invalid("Invalid tar header checksum");
    const auto size = parse_number(std::string_view(h.data() + 124, 12));
    if (!size) return invalid("Invalid tar entry size");
    const char type = h[156];
    if (type == 'L') {
      std::string n = QARN_TRY(s.small_data(*size, kMaxLongName));
      long_name = QARN_TRY(c_name(n, "Entry name"));
      continue;
    }
    if (type == 'K') {
      std::string n = QARN_TRY(s.small_data(*size, kMaxLongName));
      long_link = QARN_TRY(c_name(n, "Link target"));
      continue;
    }
    if (type == 'x') {
      const std::string pax = QARN_TRY(s.small_data(*size, kMaxPaxHeader));
      // A pax value carries its length: no NUL belongs in it at all.
      if (auto p = pax_record(pax, "path")) {
        if (p->find('\0') != std::string::npos) return invalid(fmt_nul("Entry name"));
        long_name = std::move(*p);
      }
      if (auto p = pax_record(pax, "linkpath")) {
        if (p->find('\0') != std::string::npos) return invalid(fmt_nul("Link target"));
        long_link = std::move(*p);
      }
      continue;
    }
    if (type == 'g') {
      QARN_TRY(s.small_data(*size, kMaxPaxHeader));
      continue;
    }
    Entry e;
    if (long_name) {
      e.name = std::move(*long_name);
    } else {
      e.name = QARN_TRY(c_name(std::string_view(h.data(), 100), "Entry name"));
      // The prefix field is POSIX ustar's; GNU headers ("ustar  ") keep
      // times there.
      if (std::string_view(h.data() + 257, 6) == std::string_view("ustar\0", 6)) {
        const std::string prefix = QARN_TRY(c_name(std::string_view(h.data() + 345, 155), "Entry name"));
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
    }
    e.regular_file = type == '0' || type == '\0' || type == '7';
    e.type = type == '\0' ? '0' : type;
    e.mode = static_cast<std::uint32_t>(parse_number(std::string_view(h.data() + 100, 8)).value_or(0) & 07777);
    if (type == '1' || type == '2') {
      if (long_link) {
        e.link_target = std::move(*long_link);
      } else {
        e.link_target = QARN_TRY(c_name(std::string_view(h.data() + 157, 100), "Link target"));
      }
    }
    // Links, devices and folders carry no data whatever their size field
    // says; other kinds are skipped by their size.
    e.size = std::string_view("123456").find(type) != std::string_view::npos && type != '\0' ? 0 : *size;
    s.left = e.size;
    s.padding = (kBlock - e.size % kBlock) % kBlock;
    s.can_read = e.regular_file;
    return std::optional<Entry>(std::move(e));
  }
}

Result<std::string> Reader::read() {
  State& s = *s_;
  if (!s.can_read) return invalid("No entry to read");
  if (s.left > s.limits.max_entry_size) return fail("unsupported tar.gz archive", "Entry is too large");
  s.can_read = false;
  std::string out;
  // Grown as the bytes arrive rather than reserved from the header, so a
  // header that lies about the size costs nothing.
  std::array<char, 64 * 1024> buf;
  while (s.left > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(s.left, buf.size()));
    QARN_TRY_STATUS(s.pull_exact(buf.data(), step));
    out.append(buf.data(), step);
    s.left -= step;
  }
  return out;
}

}  // namespace qarn::tgz
