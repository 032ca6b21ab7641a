/*
 * Derives a stable device id by hashing the system's machine id with HMAC-SHA256, keyed with the
 * application identifier, so the raw id is not what callers get. A file that is unreadable or
 * blank, or a failed sodium_init, yields the shared generic id instead.
 */
#include "store/machine_id.hpp"

#include <sodium.h>

#include <fstream>
#include <sstream>

#include "core/app.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace qarn {

std::string machine_id_guid(std::string_view machine_id) {
  if (sodium_init() < 0) return kGenericMachineId;  // idempotent and thread-safe
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  const std::string_view key = kAppIdentifier;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size());
  crypto_auth_hmacsha256_final(&st, mac);
  // The first 16 bytes in the 8-4-4-4-12 grouping of a GUID.
  std::string out = hex_lower(mac, 16);
  // Inserted from the back so that the earlier offsets stay valid; the 32 hex digits become 36
  // characters.
  for (std::size_t at : {20u, 16u, 12u, 8u}) out.insert(at, 1, '-');
  return out;
}

std::string device_id_from(const std::filesystem::path& machine_id_file) {
  std::ifstream in(machine_id_file, std::ios::binary);
  if (!in) return kGenericMachineId;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return kGenericMachineId;
  const std::string text = buf.str();
  // Trimming keeps a trailing newline out of the hash. The view points into text, which must
  // outlive it.
  std::string_view id = utf8::trim(text);
  if (id.empty()) return kGenericMachineId;
  return machine_id_guid(id);
}

std::string device_id() { return device_id_from("/etc/machine-id"); }

}  // namespace qarn
