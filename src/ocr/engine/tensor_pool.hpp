#pragma once
// The allocator the three models' sessions take their tensors from. A
// fresh page costs this machine's kind of virtual machine some 40 us to
// fault in, so a 1080p screen's first run (and every run after memory went
// back) spent half its time on faults; huge pages fault in 512 times fewer.
// Large blocks therefore come from mappings advised as huge and kept for the
// next tensor of their size; small ones from the heap. The pipeline's own
// large pictures (the screen, its detection input and map) come from the
// same pool through MatPool.
#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "ocr/engine/ort_api.hpp"

namespace qarn::ocr {

struct TensorPool : OrtAllocator {
  const OrtMemoryInfo* info = nullptr;  // owned by the caller, outlives the pool
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> live;  // the pool's blocks handed out, by length
  std::multimap<std::size_t, void*> spare;      // freed blocks kept for reuse
  std::size_t spare_bytes = 0;
  std::size_t live_bytes = 0;
  std::size_t peak_live = 0;  // of the pool's blocks, since it was made

  explicit TensorPool(const OrtMemoryInfo* memory_info);
  ~TensorPool();
  TensorPool(const TensorPool&) = delete;
  TensorPool& operator=(const TensorPool&) = delete;

  void* take(std::size_t size);
  void give(void* p);
  // Unmaps the spare blocks; blocks in use stay.
  void release_spare();
};

// OpenCV's matrices with their pixels in a pool, which must outlive them.
struct MatPool : cv::MatAllocator {
  TensorPool* pool = nullptr;
  explicit MatPool(TensorPool* p) : pool(p) {}
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override;
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
  void deallocate(cv::UMatData* data) const override;
};

// Below this a block comes from the heap; at and above it, from huge pages
// (from 1 MiB up, a first 1080p run still faulted in 7,700 pages instead of
// 3,900).
inline constexpr std::size_t kPoolMinBlock = std::size_t{256} << 10;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Spare blocks kept between tensors at most; more are unmapped when freed.
inline constexpr std::size_t kPoolSpareLimit = std::size_t{160} << 20;

}  // namespace qarn::ocr
