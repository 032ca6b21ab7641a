#include "ocr/engine/engine_entry.hpp"

#include <exception>
#include <new>

namespace qarn::ocr {
namespace {

std::expected<Pipeline*, EngineError> create(const OrtRuntime& runtime, const EngineConfig& config) {
  try {
    auto made = Pipeline::create(runtime, config);
    if (!made) return std::unexpected(std::move(made.error()));
    return made->release();
  } catch (const std::exception& e) {
    return std::unexpected(EngineError{"failed to initialize detection stage", e.what()});
  }
}

Result<EngineRun> run(Pipeline& pipeline, const RgbImage& image) {
  try {
    return pipeline.run(image);
  } catch (const std::exception& e) {
    return fail("pipeline", e.what());
  }
}

std::size_t class_count(const Pipeline& pipeline) { return pipeline.class_count(); }

void destroy(Pipeline* pipeline) { delete pipeline; }

}  // namespace

const EngineEntry& linked_engine_entry() {
  static const EngineEntry entry{.create = create, .run = run, .class_count = class_count, .destroy = destroy};
  return entry;
}

}  // namespace qarn::ocr
