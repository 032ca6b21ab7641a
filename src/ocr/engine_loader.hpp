#pragma once
// Loading the engine's module (engine_entry.hpp) from the program's
// resources folder when the engine is first built.
#include <filesystem>
#include <string_view>

#include "ocr/engine_entry.hpp"
#include "util/result.hpp"

namespace qarn::ocr {

// In the resources folder beside the executable, as the build and the
// installed tree lay it out.
inline constexpr std::string_view kEngineModuleFile = "libqarn-ocr-engine.so";

// Loads the module once per process (it is never unloaded, like the run
// time it calls) and checks that its table is this build's. Causes:
// "{file}: cannot be loaded: ...", "{file} has no engine entry",
// "{file} belongs to another build of the program".
Result<const EngineEntry*> load_engine_module(const std::filesystem::path& file);

}  // namespace qarn::ocr
