#pragma once
// A folder of a test's own: made private under the temporary folder,
// removed with everything in it when its holder goes.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qarn::testing {

class ScratchDir {
 public:
  // "qarn-{tag}-XXXXXX"; a folder that cannot be made fails the test.
  explicit ScratchDir(std::string_view tag = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("qarn-" + std::string(tag) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder from " + tmpl);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace qarn::testing
