/*
 * Checks loading of the ONNX Runtime library from a file whose SHA-256 the caller supplies. One
 * test loads the real library and uses its API, one walks through the refusals and the start of
 * their messages, and one makes sure that a library loaded earlier through the same descriptor
 * number is not returned in place of the checked file. The real library comes from the set-up's
 * npm packages, the foreign one is the system's zlib.
 */
#include "ocr/ort_runtime.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "fakes/loopback_server.hpp"
#include "ocr/provisioning.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;

const fs::path kNpmLibrary =
    fs::path(QARN_DEPS_DIR) / "node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";

TEST(OrtRuntime, LoadsTheKnownLibraryAndReportsItsVersion) {
  ASSERT_TRUE(fs::exists(kNpmLibrary)) << "run scripts/setup.sh";
  auto rt = ocr::load_ort_runtime(kNpmLibrary, ocr::kOrtLinuxX64.library_sha256);
  ASSERT_TRUE(rt) << rt.error().text;
  // The version belongs to the exact file the digest names, so a new library needs both updated
  // together.
  EXPECT_EQ(rt->version, "1.27.0");
  ASSERT_NE(rt->api, nullptr);
  // The API answers: an environment can be made and released.
  OrtEnv* env = nullptr;
  // A null status means success. The message below is fetched just when the assertion fails, so a
  // null status is not passed to it.
  OrtStatus* st = rt->api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "qarn-test", &env);
  ASSERT_EQ(st, nullptr) << rt->api->GetErrorMessage(st);
  rt->api->ReleaseEnv(env);
}

TEST(OrtRuntime, RefusesFilesItCannotVouchFor) {
  testing::ScratchDir dir;
  const fs::path text = dir.path() / "not-a-library.so";
  std::ofstream(text) << "plain text";
  const std::string text_sha = *ocr::sha256_file(text);
  // A real shared library without the run time's entry point.
  fs::path other;
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (fs::exists(p)) other = p;
  ASSERT_FALSE(other.empty());
  const std::string other_sha = *ocr::sha256_file(other);

  // The last two cases carry their file's true digest, so that they get past the digest check and
  // fail at the later step they are about. Messages are compared by their start, because what
  // follows can vary with the file or the loader.
  struct Case {
    const char* what;
    fs::path file;
    std::string sha;
    std::string error_start;
  } cases[] = {
      {"wrong digest", kNpmLibrary, std::string(64, '0'), "ONNX Runtime dylib digest mismatch: SHA-256 "},
      {"no known digest", kNpmLibrary, "", "ONNX Runtime dylib digest mismatch: "},
      {"missing file", dir.path() / "absent.so", std::string(64, '0'),
       "Failed to load ONNX Runtime dylib: No such file or directory"},
      {"not a library", text, text_sha, "Failed to load ONNX Runtime dylib: "},
      {"no entry point", other, other_sha, "`OrtGetApiBase` must be present in ONNX Runtime dylib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = ocr::load_ort_runtime(c.file, c.sha);
    ASSERT_FALSE(rt);
    EXPECT_TRUE(rt.error().text.starts_with(c.error_start)) << rt.error().text;
  }
}

TEST(OrtRuntime, LoadsWhatItCheckedWhateverWasLoadedUnderTheSameNumberBefore) {
  testing::ScratchDir dir;
  fs::path zlib;
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (fs::exists(p)) zlib = p;
  ASSERT_FALSE(zlib.empty());
  // A copy is a file of its own, so the loader keeps it under the name it
  // was opened with; its descriptor is then closed and the number is free.
  const fs::path copy = dir.path() / "earlier.so";
  fs::copy_file(zlib, copy);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* earlier = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(earlier, nullptr) << ::dlerror();
  ::close(fd);

  const fs::path text = dir.path() / "not-a-library.so";
  std::ofstream(text) << "plain text";
  // POSIX open returns the lowest free descriptor, so with the copy's descriptor just closed this
  // one gets its number. Closing it again leaves that number free for the load below.
  const int probe = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(probe);
  ASSERT_EQ(probe, fd) << "the checked file must come to the number the earlier library was loaded through";

  // The digest matches, so the outcome rests on the loader. Were zlib returned under the
  // remembered name, the error would be the missing entry point instead of a failed load. The
  // earlier handle stays open until after this check, since closing it could make the loader
  // forget the name.
  auto rt = ocr::load_ort_runtime(text, *ocr::sha256_file(text));
  ASSERT_FALSE(rt);
  EXPECT_TRUE(rt.error().text.starts_with("Failed to load ONNX Runtime dylib: ")) << rt.error().text;
  ::dlclose(earlier);
}

}  // namespace
}  // namespace qarn
