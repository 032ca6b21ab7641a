#pragma once
// Loading the engine's module (engine_entry.hpp) from the program's
// resources folder when the engine is built, and closing it again when the
// engine goes.
#include <filesystem>
#include <string_view>

#include "ocr/engine/engine_entry.hpp"
#include "util/result.hpp"

namespace qarn::ocr {

// In the resources folder beside the executable, as the build and the
// installed tree lay it out.
inline constexpr std::string_view kEngineModuleFile = "libqarn-ocr-engine.so";

// One load of the module: its table and the loader's hold on it.
struct EngineModule {
  const EngineEntry* entry = nullptr;
  void* handle = nullptr;
  // False when the libraries it brought could not be kept: it then stays
  // loaded, since closing it could take them away under the ones that stay.
  bool closable = false;
};

// Loads the module (a second load while one is held shares it) and checks
// that its table is this build's. The libraries it brings along are kept
// for the life of the process: system libraries are not made to be loaded
// twice beside their own dependants (ONNX's protobuf classes register their
// descriptors in protobuf's pool, which stays, and a second registration
// aborts), and OpenCV and protobuf could not go anyway (their unique
// symbols keep them). Causes: "{file}: cannot be loaded: ...",
// "{file} has no engine entry", "{file} belongs to another build of the
// program".
Result<EngineModule> load_engine_module(const std::filesystem::path& file);

// Lets go of one load; the module is unmapped once no load holds it. Every
// object its code made must be destroyed first: entry is cleared, and no
// pointer into the module (functions, tables, types) may be used after. A
// second call does nothing.
void unload_engine_module(EngineModule& module);

}  // namespace qarn::ocr
