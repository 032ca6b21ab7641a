#pragma once
// Loading the ONNX Runtime library at run time. The file is checked against
// its known SHA-256 digest before it is loaded, and the bytes checked are the
// bytes loaded: the library is mapped from the same open file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ocr/engine/ort_api.hpp"
#include "util/result.hpp"

namespace qarn::ocr {

// Loads the library (a second load while one is held shares it) and asks it
// for API level 27. Causes: "ONNX Runtime dylib digest mismatch: ...",
// "Failed to load ONNX Runtime dylib: ...", "`OrtGetApiBase` must be present
// in ONNX Runtime dylib", "Failed to initialize ORT API".
Result<OrtRuntime> load_ort_runtime(const std::filesystem::path& library, std::string_view expected_sha256);

// Lets go of one load; the library is unmapped once no load holds it. Every
// object made through it must be released first: base and api are cleared,
// and nothing the run time handed out may be used after. A second call does
// nothing.
void unload_ort_runtime(OrtRuntime& runtime);

// Whether that file (the file itself, by device and inode, whatever name it
// was loaded under) is mapped into this process.
bool library_mapped(const std::filesystem::path& file);

}  // namespace qarn::ocr
