// The index of a map's distinct blocks: every block found again with the
// index and the place it was given, through growths by Reserve and by
// filling, whatever the table's first size; and a block that differs from
// a held one in a single byte is not taken for it, even when all blocks
// are given one hash (one tag, one home entry).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/block_index.h"

namespace {

// A pseudo-random block of number n, with byte `flipped` changed when
// flipped < BB.
void MakeBlock(uint32_t n, int flipped, uint8_t* block) {
  uint64_t state = n * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
  for (int i = 0; i < BB; i++) {
    state = state * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
    block[i] = static_cast<uint8_t>(state >> 56);
  }
  if (flipped < BB) block[flipped] ^= 1;
}

TEST(BlockIndex, FindsEveryBlockAgainThroughItsGrowths) {
  struct Case {
    const char* what;
    unsigned first_bits, most_reserved_bits;
    uint32_t blocks;
    uint64_t reserved;  // reserved before the blocks come
    bool one_hash;      // every block is given the hash of block 0
  };
  const Case cases[] = {
      {"grown by filling alone", 2, 2, 5000, 0, false},
      {"grown by a reserve, then by filling", 2, 10, 5000, 5000, false},
      {"reserved ahead of all", 4, 16, 3000, 3000, false},
      {"all of one hash", 2, 2, 300, 0, true},
  };
  constexpr uint32_t kUnits = 4;
  for (const Case& c : cases) {
    std::vector<UnitStream> streams(kUnits);
    BlockIndex index(&streams, c.first_bits, c.most_reserved_bits);
    index.Reserve(c.reserved);
    uint8_t block[BB];
    MakeBlock(0, BB, block);
    const uint64_t first_hash = BlockHash(block);
    auto hash_of = [&](const uint8_t* bytes) { return c.one_hash ? first_hash : BlockHash(bytes); };
    for (uint32_t n = 0; n < c.blocks; n++) {
      MakeBlock(n, BB, block);
      uint32_t unit = n % kUnits;
      uint64_t hash = hash_of(block);
      BlockIndex::Entry* entry = index.Probe(block, hash);
      ASSERT_EQ(entry->place, kNoPlace) << c.what << ": block " << n << " taken for another";
      uint32_t fresh = streams[unit].next_index;
      size_t offset = AppendNewRecord(&streams[unit], 0, block);
      index.Fill(entry, hash, fresh, unit, offset);
    }
    EXPECT_EQ(index.count(), c.blocks) << c.what;
    EXPECT_LE(2 * index.count(), index.size()) << c.what;
    for (uint32_t n = 0; n < c.blocks; n++) {
      MakeBlock(n, BB, block);
      BlockIndex::Entry* entry = index.Probe(block, hash_of(block));
      ASSERT_NE(entry->place, kNoPlace) << c.what << ": block " << n << " lost";
      EXPECT_EQ(entry->index, n / kUnits) << c.what << ": block " << n;
      EXPECT_EQ((entry->place >> kPlaceUnitShift) - 1, n % kUnits) << c.what << ": block " << n;
      for (int flipped : {0, BB / 2, BB - 1}) {
        MakeBlock(n, flipped, block);
        EXPECT_EQ(index.Probe(block, hash_of(block))->place, kNoPlace)
            << c.what << ": block " << n << " with byte " << flipped << " changed";
      }
    }
  }
}

}  // namespace
