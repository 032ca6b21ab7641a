#pragma once
// What the engine needs of a loaded ONNX Runtime: its API table. The
// loading itself (ocr/ort_runtime) stays in the program.
#include <cstdint>
#include <string>

#include <onnxruntime_c_api.h>

namespace qarn::ocr {

// The API level this program calls; the header may be newer.
inline constexpr std::uint32_t kOrtApiVersion = 27;

struct OrtRuntime {
  const OrtApiBase* base = nullptr;
  const OrtApi* api = nullptr;
  std::string version;  // "1.27.0"
  // This load's hold on the library, and the descriptor the loader knows it
  // by (-1 when another load's descriptor names it): both for
  // unload_ort_runtime.
  void* handle = nullptr;
  int fd = -1;
};

}  // namespace qarn::ocr
