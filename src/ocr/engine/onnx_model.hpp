#pragma once
// The engine's models as ONNX Runtime sessions: loading (through the graph
// rewrite), one run on a float tensor, and the normalised planar input the
// three models take.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/engine/ort_api.hpp"
#include "util/result.hpp"

namespace qarn::ocr {

std::string take_status(const OrtApi* api, OrtStatus* status);

// One ORT value, released with the engine's API.
struct OwnedValue {
  const OrtApi* api = nullptr;
  OrtValue* value = nullptr;
  OwnedValue() = default;
  OwnedValue(const OrtApi* a, OrtValue* v) : api(a), value(v) {}
  OwnedValue(OwnedValue&& o) noexcept : api(o.api), value(std::exchange(o.value, nullptr)) {}
  OwnedValue& operator=(OwnedValue&& o) noexcept {
    std::swap(api, o.api);
    std::swap(value, o.value);
    return *this;
  }
  ~OwnedValue() {
    if (value) api->ReleaseValue(value);
  }
};

struct Tensor {
  OwnedValue owner;
  const float* data = nullptr;
  std::vector<std::int64_t> shape;
};

struct Model {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  std::string input_name;
  std::string output_name;
  std::vector<std::int64_t> input_shape;   // -1 where dynamic
  std::vector<std::int64_t> output_shape;  // -1 where dynamic

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() {
    if (session) api->ReleaseSession(session);
  }

  // data holds count floats in the given shape; the output is the model's first.
  Result<Tensor> run(const OrtMemoryInfo* mem, float* data, std::size_t count, const std::array<std::int64_t, 4>& shape,
                     const OrtRunOptions* options = nullptr) const;
};

// One intra-op and one inter-op thread, every graph optimisation, the
// environment's allocator (which the caller registers first).
Status load_model(const OrtApi* api, OrtEnv* env, const std::filesystem::path& path, Model& m);

// Normalisation (v / 255 - mean) / std as a table per channel.
using Lut = std::array<std::array<float, 256>, 3>;
Lut make_lut(const std::array<float, 3>& mean, const std::array<float, 3>& sd);

// Writes a BGR 8-bit image into planar float at dst (channel stride
// plane, row stride row_stride), normalised; columns beyond the image keep
// whatever the caller put there.
void to_planar(const cv::Mat& bgr, const Lut& lut, float* dst, std::size_t plane, std::size_t row_stride);

}  // namespace qarn::ocr
