// libFuzzer target: any bytes given to the ZIP reader end in a value or an
// error text; the sanitizers report anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small enough that a lying size field cannot exhaust the fuzzer's memory.
  auto archive = qarn::zip::open_archive(bytes, qarn::zip::Limits{.max_entry_size = 64u << 20});
  if (!archive) return 0;
  for (std::size_t i = 0; i < archive->entries.size(); ++i) {
    auto entry = qarn::zip::open_entry(*archive, i);
    if (!entry) continue;
    auto content = qarn::zip::read_entry(*entry);
    if (content && content->size() != entry->entry->uncompressed_size) __builtin_trap();
  }
  return 0;
}
