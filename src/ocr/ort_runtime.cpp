#include "ocr/ort_runtime.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/core.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qarn::ocr {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The run time describes the processor once per load (the cpuinfo code it
// carries, about 4 KB in 12 blocks) and never frees that: only its own
// globals point there, so once it is unloaded the leak checker reports the
// blocks, with no name for the code that made them. What its writable
// segments still point to is marked as its own before it goes; a leak of
// ours still shows.
void keep_runtime_blocks_out_of_leak_reports(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const auto* want = static_cast<const link_map*>(data);
        if (info->dlpi_addr != want->l_addr || !info->dlpi_name || std::strcmp(info->dlpi_name, want->l_name) != 0)
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
          constexpr std::uintptr_t kAlign = alignof(void*);
          const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + kAlign - 1) & ~(kAlign - 1);
          const std::uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
          for (std::uintptr_t at = begin; at + sizeof(void*) <= end; at += sizeof(void*))
            if (void* p = *reinterpret_cast<void* const*>(at)) __lsan_ignore_object(p);
        }
        return 1;
      },
      map);
}
#endif

// OpenSSL's digest, which uses the processor's SHA instructions: libsodium's
// took 115-130 ms over the library's 38 MB, of a one-shot recognition
// process's whole build.
Result<std::string> sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  unsigned char buf[64 * 1024];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) != 1) return fail("SHA-256 failed");
    at += n;
  }
  unsigned char d[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d, &length) != 1 || length != sizeof d) return fail("SHA-256 failed");
  std::string hex(2 * sizeof d, '0');
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof d; ++i) {
    hex[2 * i] = digits[d[i] >> 4];
    hex[2 * i + 1] = digits[d[i] & 15];
  }
  return hex;
}

// One line of this process's memory map.
struct Mapping {
  unsigned long long start = 0, end = 0, inode = 0;
  unsigned dev_major = 0, dev_minor = 0;
  bool of(const struct stat& file) const {
    return inode == file.st_ino && dev_major == major(file.st_dev) && dev_minor == minor(file.st_dev);
  }
};

// Hands each mapping to visit until it answers true; whether one did.
template <class Visit>
bool find_mapping(Visit visit) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool found = false;
  char line[4096];
  while (!found && std::fgets(line, sizeof line, maps)) {
    Mapping m;
    if (std::sscanf(line, "%llx-%llx %*s %*x %x:%x %llu", &m.start, &m.end, &m.dev_major, &m.dev_minor, &m.inode) != 5)
      continue;
    found = visit(m);
  }
  std::fclose(maps);
  return found;
}

// The device and inode of the file an object the loader holds was mapped
// from, read from this process's memory map: the one identity that no name
// of the object can misstate.
bool mapped_from(void* handle, const struct stat& file) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(map->l_ld);
  bool same = false;
  find_mapping([&](const Mapping& m) {
    if (at < m.start || at >= m.end) return false;
    same = m.of(file);
    return true;
  });
  return same;
}

}  // namespace

Result<OrtRuntime> load_ort_runtime(const std::filesystem::path& library, std::string_view expected_sha256) {
  int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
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
  // after the check is never what runs. The loader finds a library by any
  // name it was ever opened under before it looks at the file, and a
  // "/proc/self/fd/N" of a descriptor closed since names another file now:
  // what comes back is taken only when it was mapped from the file checked,
  // otherwise the descriptor moves to another number and the load is tried
  // again. The descriptor of a library that stays loaded stays open.
  struct stat checked {};
  if (::fstat(fd, &checked) != 0) return fail("Failed to load ONNX Runtime dylib", std::strerror(errno));
  std::string via_fd;
  void* handle = nullptr;
  for (int attempt = 0; !handle; ++attempt) {
    via_fd = fmt::format("/proc/self/fd/{}", fd);
    handle = ::dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return fail("Failed to load ONNX Runtime dylib", why ? why : "unknown error");
    }
    if (mapped_from(handle, checked)) break;
    ::dlclose(handle);
    handle = nullptr;
    const int moved = attempt < 64 ? ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1) : -1;
    if (moved < 0)
      return fail("Failed to load ONNX Runtime dylib", "the loader holds another library under every name tried");
    ::close(fd);
    fd = moved;
    closer.fd = fd;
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
  if (!api) {
    ::dlclose(handle);
    closer.keep = false;
    return fail("Failed to initialize ORT API");
  }
  OrtRuntime rt;
  rt.base = base;
  rt.api = api;
  const char* v = base->GetVersionString ? base->GetVersionString() : nullptr;
  rt.version = v ? v : "";
  rt.handle = handle;
  rt.fd = closer.keep ? fd : -1;
  return rt;
}

void unload_ort_runtime(OrtRuntime& runtime) {
  runtime.base = nullptr;
  runtime.api = nullptr;
  if (runtime.handle) {
#if defined(__SANITIZE_ADDRESS__)
    keep_runtime_blocks_out_of_leak_reports(runtime.handle);
#endif
    ::dlclose(std::exchange(runtime.handle, nullptr));
  }
  // With another load still holding the library, its name now names a
  // closed descriptor; a later load checks what it gets (mapped_from), so a
  // number reused for another file is never taken for it.
  if (runtime.fd >= 0) ::close(std::exchange(runtime.fd, -1));
}

bool library_mapped(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return find_mapping([&](const Mapping& m) { return m.inode != 0 && m.of(st); });
}

}  // namespace qarn::ocr
