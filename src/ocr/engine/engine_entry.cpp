/*
 * Exposes Pipeline as a table of free functions; create, run and give_back stop anything derived
 * from std::exception here, the first two turning it into an error value.
 */
#include "ocr/engine/engine_entry.hpp"

#include <exception>
#include <new>

namespace qarn::ocr {
namespace {

std::expected<Pipeline*, EngineError> create(const OrtRuntime& runtime, const EngineConfig& config) {
  try {
    auto made = Pipeline::create(runtime, config);
    if (!made) return std::unexpected(std::move(made.error()));
    // Ownership leaves the unique_ptr here, so the caller must pass this pointer to destroy
    // exactly once.
    return made->release();
  } catch (const std::exception& e) {
    return std::unexpected(EngineError{"failed to initialize detection stage", e.what()});
  }
}

Result<EngineRun> run(Pipeline& pipeline, const PixelView& image) {
  try {
    return pipeline.run(image);
  } catch (const std::exception& e) {
    return fail("pipeline", e.what());
  }
}

std::size_t class_count(const Pipeline& pipeline) { return pipeline.class_count(); }

void give_back(Pipeline& pipeline) {
  try {
    pipeline.give_back();
  } catch (const std::exception&) {
    // Only memory is at stake: what was not given back now goes next time.
  }
}

void destroy(Pipeline* pipeline) { delete pipeline; }

}  // namespace

const EngineEntry& linked_engine_entry() {
  // Built on the first call and kept until program exit, so callers may hold the returned
  // reference.
  static const EngineEntry entry{
      .create = create, .run = run, .class_count = class_count, .give_back = give_back, .destroy = destroy};
  return entry;
}

}  // namespace qarn::ocr
