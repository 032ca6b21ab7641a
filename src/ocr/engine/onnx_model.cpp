#include "ocr/engine/onnx_model.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "ocr/engine/model_rewrite.hpp"

namespace qarn::ocr {

std::string take_status(const OrtApi* api, OrtStatus* status) {
  std::string msg = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return msg;
}

#define QARN_ORT(api, expr)                                                      \
  do {                                                                           \
    if (OrtStatus* qarn_st_ = (expr)) return fail(take_status((api), qarn_st_)); \
  } while (0)

Result<Tensor> Model::run(const OrtMemoryInfo* mem, float* data, std::size_t count,
                          const std::array<std::int64_t, 4>& shape, const OrtRunOptions* options) const {
  OrtValue* input = nullptr;
  QARN_ORT(api, api->CreateTensorWithDataAsOrtValue(mem, data, count * sizeof(float), shape.data(), shape.size(),
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
  OwnedValue in(api, input);
  const char* in_names[] = {input_name.c_str()};
  const char* out_names[] = {output_name.c_str()};
  OrtValue* output = nullptr;
  QARN_ORT(api, api->Run(session, options, in_names, &input, 1, out_names, 1, &output));
  Tensor t;
  t.owner = OwnedValue(api, output);
  OrtTensorTypeAndShapeInfo* info = nullptr;
  QARN_ORT(api, api->GetTensorTypeAndShape(output, &info));
  std::size_t dims = 0;
  OrtStatus* st = api->GetDimensionsCount(info, &dims);
  if (!st) {
    t.shape.resize(dims);
    st = api->GetDimensions(info, t.shape.data(), dims);
  }
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (st) return fail(take_status(api, st));
  void* p = nullptr;
  QARN_ORT(api, api->GetTensorMutableData(output, &p));
  t.data = static_cast<const float*>(p);
  return t;
}

namespace {

Result<std::vector<std::int64_t>> type_shape(const OrtApi* api, OrtTypeInfo* type_info) {
  const OrtTensorTypeAndShapeInfo* info = nullptr;
  OrtStatus* st = api->CastTypeInfoToTensorInfo(type_info, &info);
  std::vector<std::int64_t> shape;
  if (!st && info) {
    std::size_t dims = 0;
    st = api->GetDimensionsCount(info, &dims);
    if (!st) {
      shape.resize(dims);
      st = api->GetDimensions(info, shape.data(), dims);
    }
  }
  api->ReleaseTypeInfo(type_info);
  if (st) return fail(take_status(api, st));
  return shape;
}

// A file's bytes in memory of their own, in huge pages where the system
// has them: copied into the heap, each page was faulted in on its own,
// which took the recognition model's 10.8 MB 0.3 to 0.7 s here.
struct FileBytes {
  void* data = MAP_FAILED;
  std::size_t mapped = 0, size = 0;
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() {
    if (data != MAP_FAILED) ::munmap(data, mapped);
  }
  std::string_view view() const {
    return data == MAP_FAILED ? std::string_view() : std::string_view(static_cast<const char*>(data), size);
  }
};

// Leaves b empty when the file cannot be read whole.
void read_file(const std::filesystem::path& path, FileBytes& b) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    b.mapped = static_cast<std::size_t>(st.st_size);
    b.data = ::mmap(nullptr, b.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b.data != MAP_FAILED) {
      (void)::madvise(b.data, b.mapped, MADV_HUGEPAGE);
      auto* at = static_cast<char*>(b.data);
      while (b.size < b.mapped) {
        const ssize_t n = ::read(fd, at + b.size, b.mapped - b.size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        b.size += static_cast<std::size_t>(n);
      }
      // A file that shrank meanwhile is not the model it was.
      if (b.size != b.mapped) b.size = 0;
    }
  }
  ::close(fd);
}

}  // namespace

Status load_model(const OrtApi* api, OrtEnv* env, const std::filesystem::path& path, Model& m) {
  m.api = api;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return fail(fmt::format("{}: {}", path.string(),
                            std::filesystem::exists(path, ec) ? "not a regular file" : "no such model file"));
  OrtSessionOptions* so = nullptr;
  QARN_ORT(api, api->CreateSessionOptions(&so));
  OrtStatus* st = api->SetIntraOpNumThreads(so, 1);
  if (!st) st = api->SetInterOpNumThreads(so, 1);
  if (!st) st = api->SetSessionExecutionMode(so, ORT_SEQUENTIAL);
  if (!st) st = api->SetSessionGraphOptimizationLevel(so, ORT_ENABLE_ALL);
  // The three models take their tensors from one arena, the environment's
  // (engine.cpp), so a run holds the largest stage's memory, not the sum
  // of all three; and tensor by tensor as the graph runs rather than one
  // planned block per shape (with detection in bands, a 1080p screen's
  // peak 338 to 215 MB, no slower).
  if (!st) st = api->AddSessionConfigEntry(so, "session.use_env_allocators", "1");
  if (!st) st = api->DisableMemPattern(so);
  if (!st) {
    // The rewritten graph computes the same and runs faster; a file the
    // rewriter cannot read goes to the run time as it is, which then says
    // what is wrong with it.
    auto rewritten = [&] {
      FileBytes bytes;
      read_file(path, bytes);
      return rewrite_model(bytes.view());
    }();
    if (rewritten) {
      st = api->CreateSessionFromArray(env, rewritten->bytes.data(), rewritten->bytes.size(), so, &m.session);
    } else {
      st = api->CreateSession(env, path.c_str(), so, &m.session);
    }
  }
  api->ReleaseSessionOptions(so);
  if (st) return fail(take_status(api, st));

  OrtAllocator* alloc = nullptr;
  QARN_ORT(api, api->GetAllocatorWithDefaultOptions(&alloc));
  char* name = nullptr;
  QARN_ORT(api, api->SessionGetInputName(m.session, 0, alloc, &name));
  m.input_name = name;
  if (OrtStatus* fs = api->AllocatorFree(alloc, name)) api->ReleaseStatus(fs);
  QARN_ORT(api, api->SessionGetOutputName(m.session, 0, alloc, &name));
  m.output_name = name;
  if (OrtStatus* fs = api->AllocatorFree(alloc, name)) api->ReleaseStatus(fs);

  OrtTypeInfo* ti = nullptr;
  QARN_ORT(api, api->SessionGetInputTypeInfo(m.session, 0, &ti));
  m.input_shape = QARN_TRY(type_shape(api, ti));
  QARN_ORT(api, api->SessionGetOutputTypeInfo(m.session, 0, &ti));
  m.output_shape = QARN_TRY(type_shape(api, ti));
  if (m.input_shape.size() != 4) return fail(fmt::format("{}: input is not an image batch", path.string()));
  return {};
}

Lut make_lut(const std::array<float, 3>& mean, const std::array<float, 3>& sd) {
  Lut lut{};
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) lut[c][v] = (static_cast<float>(v) / 255.0f - mean[c]) / sd[c];
  return lut;
}

void to_planar(const cv::Mat& bgr, const Lut& lut, float* dst, std::size_t plane, std::size_t row_stride) {
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* s = bgr.ptr<std::uint8_t>(y);
    float* d0 = dst + static_cast<std::size_t>(y) * row_stride;
    float* d1 = d0 + plane;
    float* d2 = d1 + plane;
    for (int x = 0; x < bgr.cols; ++x, s += 3) {
      d0[x] = lut[0][s[0]];
      d1[x] = lut[1][s[1]];
      d2[x] = lut[2][s[2]];
    }
  }
}

}  // namespace qarn::ocr
