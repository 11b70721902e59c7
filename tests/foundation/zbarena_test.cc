// zbarena_test.cc: Arena: size classes, reuse of released blocks, splits, shrinking, large
// blocks, reservations, clear, and a random run checked for overlapping blocks.
#include "zbarena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zbtest.h"

namespace zembra {
namespace {

bool aligned(const char* ptr) { return reinterpret_cast<uintptr_t>(ptr) % Arena::ALIGN == 0; }

TEST(Arena, BlockSizesRoundSmallSizesToEightAndKeepLargeOnes) {
  const struct { size_t size, bsiz; } cases[] = {
      {0, 8}, {1, 8}, {8, 8}, {9, 16}, {28, 32}, {120, 120}, {121, 128}, {511, 512},
      {512, 512}, {513, 513}, {100000, 100000}};
  Arena arena;
  size_t used = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Arena::block_size(c.size), c.bsiz);
    char* ptr = arena.allocate(c.size);
    EXPECT_TRUE(aligned(ptr));
    if (c.size <= Arena::MAXSMALL) used += c.bsiz;  // large blocks are not the arena's
    EXPECT_EQ(arena.used(), used);
    if (c.size > Arena::MAXSMALL) arena.release(ptr, c.size);
  }
}

TEST(Arena, ReleasedBlocksAreReusedByTheirSizeClassFirst) {
  Arena arena;
  char* a = arena.allocate(30);
  char* b = arena.allocate(64);
  char* c = arena.allocate(30);
  EXPECT_EQ(b, a + 32);  // cut one after the other, with no header between
  EXPECT_EQ(c, b + 64);
  arena.release(a, 30);
  arena.release(c, 32);  // any size of the same class will do
  EXPECT_EQ(arena.free_bytes(), 64u);
  EXPECT_EQ(arena.used(), 64u);
  // The last released block of the class comes back first; a larger class does not take it.
  char* d = arena.allocate(40);
  EXPECT_TRUE(d != a && d != c);
  EXPECT_EQ(arena.allocate(25), c);
  EXPECT_EQ(arena.allocate(32), a);
  EXPECT_EQ(arena.free_bytes(), 0u);
  EXPECT_EQ(arena.used(), 64u + 40 + 32 + 32);
}

TEST(Arena, ALargerFreeBlockIsSplitWhenTheClassHasNone) {
  Arena arena;
  char* big = arena.allocate(200);
  char* small = arena.allocate(48);
  arena.release(big, 200);
  arena.release(small, 48);
  // The smallest larger free block is taken: the 48-byte one, not the 200-byte one.
  EXPECT_EQ(arena.allocate(16), small);
  EXPECT_EQ(arena.allocate(32), small + 16);  // the rest of it, a block of its own
  EXPECT_EQ(arena.allocate(100), big);         // 104 of the 200 bytes
  EXPECT_EQ(arena.free_bytes(), 96u);
  EXPECT_EQ(arena.allocate(96), big + 104);
  EXPECT_EQ(arena.free_bytes(), 0u);
  EXPECT_EQ(arena.used(), 16u + 32 + 104 + 96);
}

TEST(Arena, ShrinkGivesTheTailOfASmallBlockBackAndLargeBlocksKeepTheirs) {
  const struct { size_t osize, nsize; bool in_place; } cases[] = {
      {64, 64, true}, {64, 10, true}, {64, 65, false}, {512, 1, true}, {600, 513, true},
      {600, 512, false}, {512, 600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.osize) + " to " + std::to_string(c.nsize));
    EXPECT_EQ(Arena::in_place(c.osize, c.nsize), c.in_place);
  }
  Arena arena;
  char* ptr = arena.allocate(64);
  std::memset(ptr, 'a', 64);
  arena.shrink(ptr, 64, 20);
  EXPECT_EQ(arena.used(), 24u);
  EXPECT_EQ(arena.free_bytes(), 40u);
  EXPECT_EQ(std::string(ptr, 20), std::string(20, 'a'));
  EXPECT_EQ(arena.allocate(40), ptr + 24);
  arena.shrink(ptr, 24, 17);  // the same block size: nothing to give back
  EXPECT_EQ(arena.used(), 64u);
  char* large = arena.allocate(2000);
  arena.shrink(large, 2000, 1000);
  EXPECT_EQ(arena.used(), 64u);
  arena.release(large, 1000);  // the heap's own block, whatever size it now holds
}

TEST(Arena, ChunkRestsAreKeptAndReservedRoomIsUsedFirst) {
  Arena arena(104);
  const size_t footprint = arena.footprint();
  EXPECT_GE(footprint, 104u);
  char* a = arena.allocate(60);
  char* b = arena.allocate(40);
  EXPECT_EQ(b, a + 64);  // blocks of 64 and 40 bytes: the reserved room
  EXPECT_EQ(arena.footprint(), footprint);
  // Blocks that do not fit the rest of the chunk make a new one; the rest goes onto a free list.
  std::vector<char*> blocks;
  while (arena.footprint() == footprint) blocks.push_back(arena.allocate(256));
  const size_t rest = arena.free_bytes();
  EXPECT_LT(rest, 256u);
  if (rest > 0) {
    char* r = arena.allocate(rest);
    EXPECT_EQ(arena.free_bytes(), 0u);
    EXPECT_NE(r, nullptr);
  }
}

TEST(Arena, ClearFreesEveryChunkAndTheArenaServesAgain) {
  Arena arena;
  for (int i = 0; i < 10000; i++) arena.allocate(8 + i % 500);
  char* last = arena.allocate(24);
  arena.release(last, 24);
  EXPECT_GT(arena.footprint(), 10000u * 8);
  arena.clear();
  EXPECT_EQ(arena.footprint(), 0u);
  EXPECT_EQ(arena.used(), 0u);
  EXPECT_EQ(arena.free_bytes(), 0u);
  char* ptr = arena.allocate(24);  // no stale free block comes back
  std::memset(ptr, 'x', 24);
  EXPECT_EQ(arena.used(), 24u);
}

// Random allocations, releases and shrinks; every live block holds its own byte pattern, so
// that two blocks sharing bytes, or a free-list link written into a live block, show.
TEST(Arena, RandomUseKeepsBlocksApartAndCountsExact) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  Arena arena;
  struct Block {
    size_t size;
    char fill;
  };
  std::map<char*, Block> live;
  auto check = [&](char* ptr, const Block& b) {
    return std::string(ptr, b.size) == std::string(b.size, b.fill);
  };
  for (int i = 0; i < 20000; i++) {
    const uint64_t op = rnd.uniform(10);
    if (op < 5 || live.empty()) {
      size_t size = rnd.uniform(4) == 0 ? 1 + rnd.uniform(1500) : 1 + rnd.uniform(200);
      char* ptr = arena.allocate(size);
      ASSERT_TRUE(aligned(ptr));
      ASSERT_EQ(live.count(ptr), 0u);
      Block b{size, static_cast<char>('a' + i % 26)};
      std::memset(ptr, b.fill, size);
      live[ptr] = b;
      continue;
    }
    auto it = live.begin();
    std::advance(it, rnd.uniform(std::min<size_t>(live.size(), 64)));
    ASSERT_TRUE(check(it->first, it->second));
    if (op < 8) {
      arena.release(it->first, it->second.size);
      live.erase(it);
    } else {
      size_t nsize = rnd.uniform(it->second.size + 1);
      if (!Arena::in_place(it->second.size, nsize)) continue;
      arena.shrink(it->first, it->second.size, nsize);
      it->second.size = nsize;
    }
  }
  size_t used = 0;
  for (auto& entry : live) {
    ASSERT_TRUE(check(entry.first, entry.second));
    if (entry.second.size <= Arena::MAXSMALL) used += Arena::block_size(entry.second.size);
  }
  EXPECT_EQ(arena.used(), used);
  EXPECT_LE(arena.used() + arena.free_bytes(), arena.footprint());
  for (auto& entry : live) arena.release(entry.first, entry.second.size);
  EXPECT_EQ(arena.used(), 0u);
}

}  // namespace
}  // namespace zembra
