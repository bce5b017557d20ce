// The capture memory pool: reuse of given-back blocks, and the bound on the memory it owns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "image_pool.hpp"

namespace handrel {
namespace {

// Counts the blocks alive, so that a test sees every allocation and release.
struct Ledger {
  static inline std::set<void*> alive;
  static void* allocate(size_t size) {
    void* block = std::malloc(size);
    alive.insert(block);
    return block;
  }
  static void release(void* block, size_t) {
    ASSERT_EQ(alive.erase(block), 1u) << "released twice or never allocated";
    std::free(block);
  }
};

class ImagePoolTest : public ::testing::Test {
 protected:
  void SetUp() override { Ledger::alive.clear(); }
  void TearDown() override { EXPECT_TRUE(Ledger::alive.empty()); }
};

TEST_F(ImagePoolTest, ReusesTheBlockGivenBackLastOfTheSameSize) {
  ImagePool pool(1000, Ledger::allocate, Ledger::release);
  uint8_t* a = pool.take(100);
  uint8_t* b = pool.take(100);
  uint8_t* c = pool.take(200);
  EXPECT_EQ(Ledger::alive.size(), 3u);
  EXPECT_EQ(pool.lent_bytes(), 400u);
  pool.give_back(a, 100);
  pool.give_back(c, 200);
  pool.give_back(b, 100);
  EXPECT_EQ(pool.idle_bytes(), 400u);
  EXPECT_EQ(pool.lent_bytes(), 0u);
  EXPECT_EQ(pool.take(100), b);
  EXPECT_EQ(pool.take(100), a);
  EXPECT_EQ(pool.take(200), c);
  EXPECT_EQ(Ledger::alive.size(), 3u);
  EXPECT_EQ(pool.idle_bytes(), 0u);
  for (auto [block, size] : {std::pair{a, 100}, {b, 100}, {c, 200}}) pool.give_back(block, size);
}

TEST_F(ImagePoolTest, AnotherSizeGetsANewBlock) {
  ImagePool pool(1000, Ledger::allocate, Ledger::release);
  uint8_t* a = pool.take(100);
  pool.give_back(a, 100);
  uint8_t* b = pool.take(101);
  EXPECT_NE(b, a);
  EXPECT_EQ(Ledger::alive.size(), 2u);
  pool.give_back(b, 101);
}

// Lent blocks count against the limit: past it the caller gets nothing and uses memory of
// its own (captures in one long synchronous run, whose buffers come back only later).
TEST_F(ImagePoolTest, LendsNothingOnceTheLentBlocksFillTheLimit) {
  ImagePool pool(300, Ledger::allocate, Ledger::release);
  std::vector<uint8_t*> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(pool.take(100));
  EXPECT_EQ(pool.take(100), nullptr);
  EXPECT_EQ(pool.take(1), nullptr);
  EXPECT_EQ(Ledger::alive.size(), 3u);
  pool.give_back(lent[1], 100);
  EXPECT_EQ(pool.take(100), lent[1]);
  EXPECT_EQ(pool.take(301), nullptr);  // larger than the whole limit
  for (uint8_t* block : lent) pool.give_back(block, 100);
  EXPECT_EQ(pool.lent_bytes(), 0u);
  EXPECT_EQ(pool.idle_bytes(), 300u);
}

TEST_F(ImagePoolTest, ANewSizeFreesTheOldestIdleBlocksItNeedsRoomFrom) {
  ImagePool pool(300, Ledger::allocate, Ledger::release);
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(pool.take(100));
  for (uint8_t* block : blocks) pool.give_back(block, 100);
  uint8_t* big = pool.take(150);  // the screen's size changed
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Ledger::alive.count(blocks[0]), 0u);  // the oldest went first
  EXPECT_EQ(Ledger::alive.count(blocks[1]), 0u);
  EXPECT_EQ(Ledger::alive.count(blocks[2]), 1u);
  EXPECT_EQ(pool.idle_bytes(), 100u);
  EXPECT_EQ(pool.lent_bytes(), 150u);
  pool.give_back(big, 150);
}

TEST_F(ImagePoolTest, ClearFreesEveryIdleBlockAndLeavesLentOnesAlone) {
  ImagePool pool(1000, Ledger::allocate, Ledger::release);
  uint8_t* lent = pool.take(100);
  uint8_t* idle = pool.take(100);
  pool.give_back(idle, 100);
  pool.clear();
  EXPECT_EQ(Ledger::alive.size(), 1u);
  EXPECT_EQ(Ledger::alive.count(lent), 1u);
  pool.give_back(lent, 100);  // still taken back after a clear
  EXPECT_EQ(pool.take(100), lent);
  pool.give_back(lent, 100);
}

TEST_F(ImagePoolTest, NoMemoryGivesNullAndClaimsNothing) {
  ImagePool pool(
      1000, [](size_t) -> void* { return nullptr; }, Ledger::release);
  EXPECT_EQ(pool.take(100), nullptr);
  EXPECT_EQ(pool.lent_bytes(), 0u);
  pool.give_back(nullptr, 100);
  EXPECT_EQ(pool.idle_bytes(), 0u);
}

}  // namespace
}  // namespace handrel
