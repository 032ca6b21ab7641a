#include "ocr/engine/tensor_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace qarn::ocr {

namespace {

// The alignment ONNX Runtime's own CPU allocator gives.
constexpr std::size_t kSmallAlign = 64;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// length bytes aligned to a huge page, advised as huge; nullptr when the
// system has no memory for it.
void* map_huge(std::size_t length) {
  const std::size_t over = length + kHugePage;
  void* raw = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(base, kHugePage);
  if (start > base) ::munmap(raw, start - base);
  if (const std::uintptr_t tail = base + over - (start + length); tail > 0)
    ::munmap(reinterpret_cast<void*>(start + length), tail);
  void* p = reinterpret_cast<void*>(start);
  // Without huge pages on this system the block still works, page by page.
  (void)::madvise(p, length, MADV_HUGEPAGE);
  return p;
}

void* pool_alloc(OrtAllocator* self, std::size_t size) { return static_cast<TensorPool*>(self)->take(size); }
void pool_free(OrtAllocator* self, void* p) { static_cast<TensorPool*>(self)->give(p); }
const OrtMemoryInfo* pool_info(const OrtAllocator* self) { return static_cast<const TensorPool*>(self)->info; }

}  // namespace

TensorPool::TensorPool(const OrtMemoryInfo* memory_info) : OrtAllocator{}, info(memory_info) {
  version = kOrtApiVersion;
  Alloc = pool_alloc;
  Free = pool_free;
  Info = pool_info;
}

TensorPool::~TensorPool() {
  release_spare();
  // Blocks still handed out belong to sessions released before the pool;
  // none should be left, and what is left goes with the process.
}

void* TensorPool::take(std::size_t size) {
  if (size == 0) return nullptr;
  if (size < kPoolMinBlock) {
    void* p = nullptr;
    return ::posix_memalign(&p, kSmallAlign, round_up(size, kSmallAlign)) == 0 ? p : nullptr;
  }
  const std::size_t length = round_up(size, kHugePage);
  std::lock_guard l(mutex);
  // The smallest spare block that fits, unless it would waste more than
  // half the block asked for.
  if (auto it = spare.lower_bound(length); it != spare.end() && it->first <= length + length / 2) {
    void* p = it->second;
    spare_bytes -= it->first;
    live_bytes += it->first;
    live.emplace(p, it->first);
    spare.erase(it);
    return p;
  }
  // Spare blocks, the smallest first, make room for this one once the pool
  // would hold more than the largest set of tensors alive at once so far:
  // keeping them all took a screen's process from 204 to 245 MiB, an eighth
  // more than that set to 210 MiB, and making room at every miss faulted a
  // warm run's detection in again band by band.
  peak_live = std::max(peak_live, live_bytes + length);
  while (!spare.empty() && live_bytes + spare_bytes + length > peak_live) {
    const auto it = spare.begin();
    ::munmap(it->second, it->first);
    spare_bytes -= it->first;
    spare.erase(it);
  }
  void* p = map_huge(length);
  if (p) {
    live.emplace(p, length);
    live_bytes += length;
  }
  return p;
}

void TensorPool::give(void* p) {
  if (!p) return;
  std::lock_guard l(mutex);
  const auto it = live.find(p);
  if (it == live.end()) {
    std::free(p);
    return;
  }
  const std::size_t length = it->second;
  live.erase(it);
  live_bytes -= length;
  if (spare_bytes + length > kPoolSpareLimit) {
    ::munmap(p, length);
    return;
  }
  spare.emplace(length, p);
  spare_bytes += length;
}

void TensorPool::release_spare() {
  std::lock_guard l(mutex);
  for (auto& [n, p] : spare) ::munmap(p, n);
  spare.clear();
  spare_bytes = 0;
}

// As OpenCV's own allocator does, with the pool in place of its heap.
cv::UMatData* MatPool::allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag,
                                cv::UMatUsageFlags) const {
  std::size_t total = CV_ELEM_SIZE(type);
  for (int i = dims - 1; i >= 0; --i) {
    if (step) {
      if (data && step[i] != cv::Mat::AUTO_STEP) {
        CV_Assert(total <= step[i]);
        total = step[i];
      } else {
        step[i] = total;
      }
    }
    total *= static_cast<std::size_t>(sizes[i]);
  }
  auto* bytes = static_cast<uchar*>(data ? data : pool->take(total));
  if (!bytes && total) CV_Error(cv::Error::StsNoMem, "out of memory for a picture");
  auto* u = new cv::UMatData(this);
  u->data = u->origdata = bytes;
  u->size = total;
  if (data) u->flags |= cv::UMatData::USER_ALLOCATED;
  return u;
}

bool MatPool::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const { return data != nullptr; }

void MatPool::deallocate(cv::UMatData* u) const {
  if (!u) return;
  if (!(u->flags & cv::UMatData::USER_ALLOCATED)) pool->give(u->origdata);
  delete u;
}

}  // namespace qarn::ocr
