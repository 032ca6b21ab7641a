#include "ocr/engine_loader.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

namespace qarn::ocr {

Result<const EngineEntry*> load_engine_module(const std::filesystem::path& file) {
  constexpr std::string_view step = "recognition engine module";
  // A name without a slash would make the loader search its own paths.
  const std::filesystem::path path = std::filesystem::absolute(file);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(step, fmt::format("{}: cannot be loaded: {}", path.string(), why ? why : "unknown error"));
  }
  using EntryFn = const EngineEntry* (*)();
  auto get = reinterpret_cast<EntryFn>(::dlsym(handle, "qarn_ocr_engine_entry"));
  const EngineEntry* entry = get ? get() : nullptr;
  // A module refused below stays loaded: its initialisers have run, and
  // unloading code that may have started anything is the riskier way.
  if (!entry) {
    return fail(step, fmt::format("{} has no engine entry", path.string()));
  }
  if (entry->version != kEngineEntryVersion || entry->config_size != sizeof(EngineConfig) ||
      entry->run_size != sizeof(EngineRun) || !entry->create || !entry->run || !entry->class_count || !entry->destroy) {
    return fail(step, fmt::format("{} belongs to another build of the program", path.string()));
  }
  return entry;
}

}  // namespace qarn::ocr
