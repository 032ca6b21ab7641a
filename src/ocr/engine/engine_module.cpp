// The engine as a module of its own (see engine_entry.hpp): everything in it
// stays hidden but this entry.
#include "ocr/engine/engine_entry.hpp"

extern "C" __attribute__((visibility("default"))) const qarn::ocr::EngineEntry* qarn_ocr_engine_entry() {
  return &qarn::ocr::linked_engine_entry();
}
