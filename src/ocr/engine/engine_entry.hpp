#pragma once
// The engine's code (the pipeline with OpenCV, the graph rewrite with
// protobuf) is kept out of the program until the engine is first built: the
// program loads it then as a module from its resources folder
// (engine_module.hpp), which hands out this table. Tests and tools that link
// the engine use the same table, so both paths run the same code.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "ocr/engine/engine.hpp"
#include "util/result.hpp"

namespace qarn::ocr {

// Raised whenever the table or the records crossing it change, so a module
// left over from another build is refused instead of misread.
inline constexpr std::uint32_t kEngineEntryVersion = 4;

// No exception leaves these: a failure is an error value. Nothing they
// return points into the module's code or data, so the module can be
// closed once every pipeline is destroyed.
struct EngineEntry {
  std::uint32_t version = kEngineEntryVersion;
  std::uint32_t config_size = sizeof(EngineConfig);
  std::uint32_t run_size = sizeof(EngineRun);
  std::uint32_t runtime_size = sizeof(OrtRuntime);
  std::expected<Pipeline*, EngineError> (*create)(const OrtRuntime& runtime, const EngineConfig& config) = nullptr;
  Result<EngineRun> (*run)(Pipeline& pipeline, const PixelView& image) = nullptr;
  std::size_t (*class_count)(const Pipeline& pipeline) = nullptr;
  void (*give_back)(Pipeline& pipeline) = nullptr;
  void (*destroy)(Pipeline* pipeline) = nullptr;
};

// The table of the engine linked into this executable.
const EngineEntry& linked_engine_entry();

}  // namespace qarn::ocr

// The module's one exported symbol.
extern "C" const qarn::ocr::EngineEntry* qarn_ocr_engine_entry();
