#include "ocr/engine/tensor_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace qarn::ocr {
namespace {

// The pool hands each block to one holder at a time, whatever sizes come
// and go: a block handed out twice would be two tensors in one place.
TEST(TensorPool, LiveBlocksNeverShareMemoryAndFreedOnesAreReused) {
  TensorPool pool(nullptr);
  const std::vector<std::size_t> sizes = {100,       64 * 1024,     kPoolMinBlock, kPoolMinBlock + 1, 3 * kHugePage + 5,
                                          kHugePage, 10 * kHugePage};
  std::vector<std::pair<char*, std::size_t>> held;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) {
      auto* p = static_cast<char*>(pool.Alloc(&pool, n));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
      if (n >= kPoolMinBlock) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePage, 0u);
      }
      std::memset(p, round + 1, n);
      for (const auto& [q, m] : held) EXPECT_TRUE(p + n <= q || q + m <= p) << n << " overlaps " << m;
      held.emplace_back(p, n);
    }
    // Every block still holds what its holder wrote.
    for (const auto& [q, m] : held) EXPECT_EQ(q[m - 1], q[0]);
    // Half go back: the next round's blocks may take their places.
    for (std::size_t i = 0; i < held.size(); i += 2) pool.Free(&pool, held[i].first);
    std::vector<std::pair<char*, std::size_t>> kept;
    for (std::size_t i = 1; i < held.size(); i += 2) kept.push_back(held[i]);
    held = std::move(kept);
  }
  for (const auto& [q, m] : held) pool.Free(&pool, q);
}

TEST(TensorPool, SpareBlocksServeTheirSizeAndGoWhenReleased) {
  TensorPool pool(nullptr);
  void* big = pool.take(8 * kHugePage);
  pool.give(big);
  EXPECT_EQ(pool.spare_bytes, 8 * kHugePage);
  // A block much smaller than the spare one gets memory of its own, and the
  // spare one gives way to it rather than add to the pool.
  void* small = pool.take(2 * kHugePage);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(pool.spare_bytes, 0u);
  pool.give(small);
  // The same size again takes the spare block back.
  void* again = pool.take(2 * kHugePage);
  EXPECT_EQ(again, small);
  pool.release_spare();
  EXPECT_EQ(pool.spare_bytes, 0u);
  EXPECT_TRUE(pool.spare.empty());
  // The block in use survives the release.
  std::memset(again, 7, 2 * kHugePage);
  pool.give(again);
  // Nothing is kept beyond the limit.
  std::vector<void*> many;
  for (std::size_t n = 0; n < kPoolSpareLimit / kHugePage + 4; ++n) many.push_back(pool.take(kHugePage));
  for (void* p : many) pool.give(p);
  EXPECT_LE(pool.spare_bytes, kPoolSpareLimit);
}

}  // namespace
}  // namespace qarn::ocr
