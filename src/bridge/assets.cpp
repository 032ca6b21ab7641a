/*
 * Turns a request path into a finished response from the compressed table. serve_asset decodes the
 * path, looks for an entry under several names, and decompresses it through lookup_asset and
 * brotli_decode. For an HTML page with a policy it then writes fresh nonces into the markup and
 * adds the same numbers, with the script hashes, to a copy of the policy, so header and body must
 * come from the same call. The content type is chosen last, from the final name and bytes. No
 * decoded body is kept between calls.
 */
#include "bridge/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/logging.hpp"

namespace qarn::config {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A linear search, so the entries need no order and the first of two equal paths wins. The pointer
// refers into assets.entries and holds only while that vector is unchanged.
const AssetFile* find_entry(const AssetSource& assets, std::string_view path) {
  for (const auto& e : assets.entries)
    if (e.path == path) return &e;
  return nullptr;
}

// Replaces every occurrence of placeholder with a fresh number and collects
// the numbers.
std::string fill_nonces(std::string page, std::string_view placeholder, const NonceSource& nonce,
                        std::vector<std::uint64_t>& numbers) {
  // An empty placeholder would be found at every position without moving pos forward, and the loop
  // below would never end.
  if (placeholder.empty()) return page;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = page.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(page, pos, hit - pos);
    std::uint64_t n = nonce();
    numbers.push_back(n);
    out += std::to_string(n);
    // The search goes on in the original text behind the placeholder, so the digits just written
    // are never searched themselves.
    pos = hit + placeholder.size();
  }
  out.append(page, pos, std::string::npos);
  return out;
}

// Folds only the body's letters, so word must be given in lower case. A body too short to hold
// word at this offset is no match.
bool starts_with_ci(std::span<const std::uint8_t> body, std::size_t at, std::string_view word) {
  if (body.size() < at + word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = static_cast<char>(body[at + i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Signatures of the types the table can hold; nothing for text that is not
// HTML.
std::optional<std::string> sniff(std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<int> sig) {
    if (b.size() < sig.size()) return false;
    std::size_t i = 0;
    for (int v : sig)
      if (b[i++] != static_cast<std::uint8_t>(v)) return false;
    return true;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped; the form name fills bytes 8 to 11, hence
  // the minimum of 12.
  if (b.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return "image/webp";
  if (starts({0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
  if (starts({'w', 'O', 'F', '2'})) return "font/woff2";
  if (starts({'%', 'P', 'D', 'F', '-'})) return "application/pdf";
  // HTML has no fixed signature, so a UTF-8 byte order mark and leading blanks are passed over
  // before the tag is compared.
  std::size_t i = 0;
  if (starts({0xEF, 0xBB, 0xBF})) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"})
    if (starts_with_ci(b, i, tag)) return "text/html";
  return std::nullopt;
}

}  // namespace

std::uint64_t os_random_u64() {
  std::uint64_t n = 0;
  std::size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&n);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all eight bytes of n are filled.
  while (got < sizeof n) {
    ssize_t r = ::getrandom(p + got, sizeof n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // The kernel's source is always there on this system; should it fail,
      // a seeded engine still gives a number nobody can predict from the page.
      static thread_local std::mt19937_64 engine{std::random_device{}()};
      return engine();
    }
    got += static_cast<std::size_t>(r);
  }
  return n;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  // A first guess of four times the input, at least 4096 bytes. The minimum also keeps the size
  // above zero for empty input, since doubling zero would never make room.
  out.resize(std::max<std::size_t>(data.size() * 4, 4096));
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::size_t total = 0;
  BrotliDecoderResult r;
  for (;;) {
    // Both values are computed anew each round because resize may move the buffer. total counts
    // all bytes written so far, so decoding resumes right behind them: after 4096 full bytes the
    // buffer grows to 8192 and the next output starts at offset 4096.
    std::size_t avail_out = out.size() - total;
    std::uint8_t* next_out = out.data() + total;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, &total);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream, or a cut stream, count as not decoding.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  // Cuts off the unused tail of the last doubling, leaving exactly the decoded bytes.
  out.resize(total);
  return out;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetSource& assets, std::string_view path) {
  const AssetFile* e = find_entry(assets, path);
  if (!e) return std::nullopt;
  return brotli_decode(e->data);
}

std::vector<std::string> page_csp_hashes(const AssetSource& assets, std::string_view page) {
  std::vector<std::string> out(assets.script_hashes.begin(), assets.script_hashes.end());
  for (const auto& p : assets.page_hashes)
    if (p.path == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign: "%4" and "%zz" are copied unchanged. Decoding
    // happens once, so "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> body) {
  // SVG is text that sniff does not recognise, and the extension list below has no entry for it,
  // so without this line it would end as text/html.
  if (ends_with(path, ".svg")) return "image/svg+xml";
  // A recognised signature outranks the extension: PNG bytes under an .ico name are served as
  // image/png.
  if (auto t = sniff(body); t && *t != "text/plain") return *t;
  std::size_t slash = path.rfind('/');
  // Only the last path segment counts, so a dot in a directory name is not taken for an extension:
  // "/v1.2/readme" has none.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "txt") return "text/plain";
  if (ext == "png") return "image/png";
  if (ext == "wasm") return "application/wasm";
  return "text/html";
}

Result<ServedAsset> serve_asset(const AssetSource& assets, const std::vector<CspDirective>& policy,
                                std::string_view request_path, const NonceSource& nonce) {
  std::string_view raw = request_path;
  // One trailing slash is dropped before decoding, so "/" becomes empty and selects the index
  // page, while "/docs/" is looked up as "/docs".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  std::string key;
  if (path.empty()) {
    key = "/index.html";
  } else {
    if (path.front() == '/') path.erase(0, 1);
    key = "/" + path;
  }

  std::optional<std::vector<std::uint8_t>> body = lookup_asset(assets, key);
  if (!body) {
    // The three names are built from the original key before the loop changes it. For "/docs" they
    // are "/docs.html", "/docs/index.html" and "/index.html", so an unknown path ends at the index
    // page. An entry that fails to decompress takes the same route.
    for (std::string next : {key + ".html", key + "/index.html", std::string("/index.html")}) {
      log_record(LogLevel::Debug, "qarn::assets", fmt::format("asset {} not found; trying {}", key, next));
      key = std::move(next);
      body = lookup_asset(assets, key);
      if (body) break;
    }
  }
  if (!body) return fail(fmt::format("asset not found: {}", key));

  ServedAsset out;
  out.path = key;
  if (ends_with(key, ".html") && !policy.empty()) {
    std::string page(body->begin(), body->end());
    std::vector<std::uint64_t> script_nonces, style_nonces;
    page = fill_nonces(std::move(page), assets.script_nonce_placeholder, nonce, script_nonces);
    page = fill_nonces(std::move(page), assets.style_nonce_placeholder, nonce, style_nonces);
    // A copy, because nonces and hashes belong to this response alone. They are added only to
    // directives already present; a policy without script-src or style-src does not gain one.
    std::vector<CspDirective> directives = policy;
    for (auto& d : directives) {
      if (d.name == "script-src") {
        for (auto n : script_nonces) d.sources.push_back(fmt::format("'nonce-{}'", n));
        for (auto& h : page_csp_hashes(assets, key)) d.sources.push_back(h);
      } else if (d.name == "style-src") {
        for (auto n : style_nonces) d.sources.push_back(fmt::format("'nonce-{}'", n));
      }
    }
    std::string header;
    for (const auto& d : directives) {
      if (!header.empty()) header += "; ";
      header += d.name;
      for (const auto& s : d.sources) header += " " + s;
    }
    out.csp = std::move(header);
    body->assign(page.begin(), page.end());
  }
  // Uses the key finally found, not the request: a missing script answered with the index page is
  // typed as HTML.
  out.content_type = asset_content_type(key, *body);
  out.body = std::move(*body);
  return out;
}

}  // namespace qarn::config
