#include "ocr/ort_runtime.hpp"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace qarn::ocr {
namespace {

Result<std::string> sha256_fd(int fd) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  unsigned char buf[64 * 1024];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf, static_cast<unsigned long long>(n));
    at += n;
  }
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  std::string hex(2 * sizeof d, '0');
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof d; ++i) {
    hex[2 * i] = digits[d[i] >> 4];
    hex[2 * i + 1] = digits[d[i] & 15];
  }
  return hex;
}

}  // namespace

Result<OrtRuntime> load_ort_runtime(const std::filesystem::path& library, std::string_view expected_sha256) {
  const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to load ONNX Runtime dylib", std::strerror(errno));
  struct Closer {
    int fd;
    bool keep = false;
    ~Closer() {
      if (!keep) ::close(fd);
    }
  } closer{fd};

  auto have = sha256_fd(fd);
  if (!have) return fail("Failed to load ONNX Runtime dylib", have.error());
  if (expected_sha256.empty() || *have != expected_sha256)
    return fail("ONNX Runtime dylib digest mismatch",
                fmt::format("SHA-256 {} is not the known {}", *have,
                            expected_sha256.empty() ? std::string_view("(none)") : expected_sha256));

  // Loaded through the descriptor that was hashed, so a file swapped in
  // after the check is never what runs. The loader remembers a library by
  // the name it was opened under, so the descriptor of a library that stays
  // loaded stays open: its number, and so its name, is never reused for
  // another file.
  const std::string via_fd = fmt::format("/proc/self/fd/{}", fd);
  void* handle = ::dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail("Failed to load ONNX Runtime dylib", why ? why : "unknown error");
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    ::dlclose(handle);
    return fail("`OrtGetApiBase` must be present in ONNX Runtime dylib");
  }
  // A library loaded before under another descriptor keeps that name; this
  // descriptor is then not needed.
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && via_fd == map->l_name) closer.keep = true;

  const OrtApiBase* base = get_base();
  const OrtApi* api = base ? base->GetApi(kOrtApiVersion) : nullptr;
  if (!api) return fail("Failed to initialize ORT API");
  OrtRuntime rt;
  rt.base = base;
  rt.api = api;
  const char* v = base->GetVersionString ? base->GetVersionString() : nullptr;
  rt.version = v ? v : "";
  return rt;
}

}  // namespace qarn::ocr
