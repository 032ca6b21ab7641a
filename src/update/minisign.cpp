/*
 * Reads minisign keys and signatures from text and checks signed data against them. Both parsers
 * take the same path: file_text undoes an outer Base64 layer, lines splits the result,
 * base64_decode turns a line into bytes, and fixed offsets cut those into fields. verify_minisign
 * then needs both signatures to hold, the one over the data and the one over the trusted comment.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace qarn::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Gives nothing for empty or invalid text. Padding and line ends are stripped first because the
// decoder variant used takes no padding.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '=' || text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Room for the decoded bytes with some to spare: 56 characters hold 42 bytes and get a buffer of
  // 45.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder stops at a foreign character without failing, so the
  // end must be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's text: as given, or decoded when it is Base64 of it.
std::string file_text(std::string_view text) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  if (auto decoded = base64_decode(text); decoded && decoded->starts_with(kUntrusted)) return *decoded;
  // Text in neither form passes unchanged, which lets a bare key line reach parse_minisign_key.
  return std::string(text);
}

// The views point into text, so its owner must outlive them; both callers keep the string in a
// local. A final newline adds no empty line: "a\nb\n" gives two.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies N bytes without checking from, so callers test the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian number.
  std::string out;
  // Bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  const std::string file = file_text(text);
  auto ls = lines(file);
  // The key line alone, or the file: comment line, then key line.
  std::string_view key_line = ls.size() >= 2 && ls[0].starts_with(kUntrusted) ? ls[1] : (ls.empty() ? "" : ls[0]);
  auto raw = base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail(FailureKind::BadSignature, wrapped_text("update signature key", "not a minisign Ed25519 public key"));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto bad = [](std::string_view why) {
    return fail(FailureKind::BadSignature, wrapped_text("update signature is malformed", why));
  };
  const std::string file = file_text(text);
  auto ls = lines(file);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted)) return bad("not a minisign signature file");
  auto raw = base64_decode(ls[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return bad("the signature line is not 74 bytes of Base64");
  MinisignSignature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return bad("unknown signature algorithm");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!ls[2].starts_with(kTrusted)) return bad("the trusted comment is missing");
  // Kept exactly as it stands after the prefix, since the second signature covers these bytes.
  sig.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return bad("the trusted comment's signature is not 64 bytes of Base64");
  copy_into(sig.global_signature, *global);
  return sig;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  // A library that is already started answers 1, so only a negative result is a failure.
  if (sodium_init() < 0)
    return fail(FailureKind::BadSignature, wrapped_text("update signature", "the crypto library cannot start"));
  // The id is only a label that gives a clearer message; the proof is the signature check below.
  if (sig.key_id != key.key_id)
    return fail(FailureKind::BadSignature,
                fmt::format("update signature was made by another key (key id {}, expected {})",
                            key_id_text(sig.key_id), key_id_text(key.key_id)));
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long msg_len = data.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (sig.prehashed) {
    // BLAKE2b-512 of the file, unkeyed.
    crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
    // msg now points into digest, which therefore has to live until the check below.
    msg = digest.data();
    msg_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), msg, msg_len, key.public_key.data()) != 0)
    return fail(FailureKind::BadSignature,
                "update signature does not verify: the archive is not the one that was signed");
  // The second signature covers the 64 raw signature bytes followed directly by the comment
  // without its prefix, which ties the comment to this one signature.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return fail(FailureKind::BadSignature, "update signature does not verify: its trusted comment was changed");
  return {};
}

}  // namespace qarn::update
