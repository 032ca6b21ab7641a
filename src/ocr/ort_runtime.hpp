#pragma once
// Loading the ONNX Runtime library at run time. The file is checked against
// its known SHA-256 digest before it is loaded, and the bytes checked are the
// bytes loaded: the library is mapped from the same open file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <onnxruntime_c_api.h>

#include "util/result.hpp"

namespace qarn::ocr {

// The API level this program calls; the header may be newer.
inline constexpr std::uint32_t kOrtApiVersion = 27;

struct OrtRuntime {
  const OrtApiBase* base = nullptr;
  const OrtApi* api = nullptr;
  std::string version;  // "1.27.0"
};

// Loads the library once per process (it is never unloaded) and asks it for
// API level 27. Causes: "ONNX Runtime dylib digest mismatch: ...",
// "Failed to load ONNX Runtime dylib: ...", "`OrtGetApiBase` must be present
// in ONNX Runtime dylib", "Failed to initialize ORT API".
Result<OrtRuntime> load_ort_runtime(const std::filesystem::path& library, std::string_view expected_sha256);

}  // namespace qarn::ocr
