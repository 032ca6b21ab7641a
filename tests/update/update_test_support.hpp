#pragma once
// Update archives and signatures made at test time: a tar writer for the
// hostile entries no real tar would write, the system tar for real trees,
// and a throwaway minisign key pair made with the minisign program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/zip_builder.hpp"
#include "support/files.hpp"

extern char** environ;

namespace qarn::testing {

// Runs a program (no shell); true when it exits 0. Its output goes to out
// when given.
inline bool run_program(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One ustar entry: header block (valid checksum) and its data.
inline std::string tar_entry(std::string_view name, std::string_view data = {}, char type = '0', unsigned mode = 0644,
                             std::string_view link = {}) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
  h[156] = type;
  if (!link.empty()) std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  std::string s = h;
  s += data;
  s.append((512 - data.size() % 512) % 512, '\0');
  return s;
}

// A pax extended header that gives the entry after it key=value.
inline std::string pax_header(std::string_view key, std::string_view value) {
  const std::string record = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t n = record.size() + 1;
  while (std::to_string(n).size() + record.size() != n) ++n;
  return tar_entry("PaxHeader", std::to_string(n) + record, 'x');
}

inline std::string tgz(const std::vector<std::string>& entries) {
  std::string tar;
  for (const auto& e : entries) tar += e;
  tar.append(1024, '\0');
  return gzip(tar);
}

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
