#pragma once
// Update archives and signatures made at test time: hand-written tar
// entries, the system tar for real trees, and a throwaway minisign key
// pair made with the minisign program.
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/tar_builder.hpp"

namespace qarn::testing {

// A program tree's archive: an executable "qarn" script that prints its
// version, and a resource beside it.
inline std::string program_script(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

// Signatures and keys travel as standard Base64 in feeds and key settings.
inline std::string base64(std::string_view s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A throwaway minisign key pair (no password) in dir.
struct MinisignKeyPair {
  std::filesystem::path public_file, secret_file;
  std::string public_text() const { return read_file(public_file); }

  static std::optional<MinisignKeyPair> create(const std::filesystem::path& dir, std::string_view name) {
    MinisignKeyPair k{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    if (!run_program({"minisign", "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()}))
      return std::nullopt;
    return k;
  }

  // The .minisig text of file; legacy: the "Ed" form over the file itself.
  std::optional<std::string> sign(const std::filesystem::path& file, bool legacy = false,
                                  std::string_view trusted = "timestamp:0\tfile:update.tar.gz") const {
    const auto sig = file.string() + ".minisig";
    std::vector<std::string> args{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                  "-x",       sig,  "-t", std::string(trusted)};
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (!run_program(args)) return std::nullopt;
    return read_file(sig);
  }
};

}  // namespace qarn::testing
