#pragma once
// minisign public keys and signatures, verified with libsodium: Ed25519 over
// the file itself ("Ed", the legacy form) or over its BLAKE2b-512 digest
// ("ED", the prehashed form), and a second signature over the first one and
// the trusted comment.
//
// Keys and signatures are read either as the text of their files or as the
// standard Base64 of that text (as the update feed and the built-in
// configuration carry them). Every failure text names the signature.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Result<MinisignKey> parse_minisign_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Ok only when the signature was made by key over exactly data, and its
// trusted comment is intact.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

}  // namespace qarn::update
