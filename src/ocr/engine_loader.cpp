#include "ocr/engine_loader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <utility>

#include <fmt/core.h>

namespace qarn::ocr {
namespace {

// Marks each library the module names as needed so that it is never
// unloaded (it is loaded already, with the module). False when one of them
// could not be marked.
bool keep_dependencies(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
  std::uintptr_t strtab = 0;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
    if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
  if (!strtab) return false;
  // The loader relocates the dynamic section's addresses in place where it
  // is writable; elsewhere they are still offsets from the load address.
  if (strtab < map->l_addr) strtab += map->l_addr;
  bool all = true;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag != DT_NEEDED) continue;
    const char* name = reinterpret_cast<const char*>(strtab + d->d_un.d_val);
    void* dep = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!dep) {
      all = false;
      continue;
    }
    // The mark stays; this extra hold is not needed.
    ::dlclose(dep);
  }
  return all;
}

}  // namespace

Result<EngineModule> load_engine_module(const std::filesystem::path& file) {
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
      entry->run_size != sizeof(EngineRun) || entry->runtime_size != sizeof(OrtRuntime) || !entry->create ||
      !entry->run || !entry->class_count || !entry->give_back || !entry->destroy) {
    return fail(step, fmt::format("{} belongs to another build of the program", path.string()));
  }
  return EngineModule{.entry = entry, .handle = handle, .closable = keep_dependencies(handle)};
}

void unload_engine_module(EngineModule& module) {
  module.entry = nullptr;
  void* handle = std::exchange(module.handle, nullptr);
  if (handle && module.closable) ::dlclose(handle);
}

}  // namespace qarn::ocr
