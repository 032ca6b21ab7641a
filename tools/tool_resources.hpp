#pragma once
// Where the tools find the program's resources (the engine module and the
// recognition files): beside them when installed with the program, or in
// the build tree, where the tools sit apart from the program.
#include <filesystem>
#include <system_error>

#include "ocr/engine_loader.hpp"

namespace qarn {

inline std::filesystem::path tool_resource_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path beside = exe.parent_path() / "resources";
  for (const fs::path& p : {beside, exe.parent_path().parent_path() / "src" / "resources"})
    if (fs::is_regular_file(p / ocr::kEngineModuleFile, ec)) return p;
  return beside;
}

}  // namespace qarn
