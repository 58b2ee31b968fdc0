// The answers a run gives besides OutFile: the count spectrum of the
// distinct blocks (how many blocks occur once, twice, ...) and the most
// frequent blocks. Every pass keeps a tally of its own as its trees are
// shaken, one block at a time with its printed count; the front end merges
// the tallies of the passes in pass order.
//
// The spectrum keeps the counts below kDenseCounts in an array, where
// nearly all blocks fall, and the rare larger ones in an ordered map. The
// top blocks are a bounded heap of at most the asked number of blocks whose
// root is the weakest of them, so a block that cannot rank is turned away
// by one comparison; memory stays at that number of blocks per pass.
//
// A count range selects the lines OutFile keeps; the tally itself always
// sees every stored block.
#ifndef QUILLFINCH_OUTPUT_BLOCK_TALLY_H
#define QUILLFINCH_OUTPUT_BLOCK_TALLY_H

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "extract/block_window.h"
#include "store/leaf_store.h"

// Counts below this are kept in the spectrum's array.
constexpr uint32_t kDenseCounts = 65536;
static_assert(kCountLimit >= kDenseCounts, "counts at the limit are kept in the map");
// The most top blocks a run may ask for.
constexpr uint32_t kMaxTopBlocks = 1000000;

// The printed counts OutFile keeps, both ends included.
struct CountRange {
  uint32_t min_count = 1;
  uint32_t max_count = kCountLimit;
};
constexpr CountRange kEveryCount = {1, kCountLimit};

inline bool CountInRange(const CountRange& range, uint32_t count) {
  return count >= range.min_count && count <= range.max_count;
}
inline bool RangeIsEverything(const CountRange& range) {
  return range.min_count <= 1 && range.max_count >= kCountLimit;
}

// The printed count of a stored count: one more, up to the limit.
inline uint32_t PrintedCount(uint32_t stored) { return stored < kCountLimit ? stored + 1 : stored; }

// One of the most frequent blocks: its printed count and its phrase.
struct TopBlock {
  uint32_t count;
  char phrase[kPhraseLength];
};

// True when a ranks before b: the higher count first, then the lower
// phrase (the phrase order is the order of the blocks' bytes).
inline bool RanksBefore(const TopBlock& a, const TopBlock& b) {
  if (a.count != b.count) return a.count > b.count;
  return memcmp(a.phrase, b.phrase, kPhraseLength) < 0;
}

// A spectrum row: a count and the number of distinct blocks that have it.
typedef std::pair<uint32_t, uint64_t> SpectrumRow;

// A tally as constructed holds nothing and takes no memory; InitBlockTally
// makes it ready to count.
struct BlockTally {
  uint64_t distinct = 0;         // blocks tallied
  std::vector<uint64_t> dense;   // dense[c]: blocks of count c < kDenseCounts
  std::map<uint32_t, uint64_t> sparse;  // the larger counts
  uint32_t top_limit = 0;        // top blocks kept; 0: none
  std::vector<TopBlock> top;     // a heap whose front ranks last
  uint32_t top_floor = UINT32_MAX;  // the least count that may still rank
};

// Makes tally empty and ready to count, keeping up to top_limit top blocks.
void InitBlockTally(BlockTally* tally, uint32_t top_limit);

// Offers a block to the top heap; called by TallyBlock only when it can rank.
void OfferTopBlock(BlockTally* tally, uint32_t count, const uint8_t* phrase);

// Counts one stored block of printed count `count` (1 to kCountLimit) whose
// phrase is at `phrase`.
inline void TallyBlock(BlockTally* tally, uint32_t count, const uint8_t* phrase) {
  tally->distinct++;
  if (count < kDenseCounts) {
    tally->dense[count]++;
  } else {
    tally->sparse[count]++;
  }
  if (count >= tally->top_floor) OfferTopBlock(tally, count, phrase);
}

// Adds every block of `from` to `into`; the top heap keeps into's limit.
void MergeBlockTally(BlockTally* into, const BlockTally& from);

// Adds `blocks` blocks of printed count `count` to the spectrum, as a
// reader of an earlier run's figures does (no phrases, no top blocks).
void TallySpectrumRow(BlockTally* tally, uint32_t count, uint64_t blocks);

// The spectrum's rows in ascending order of count, without zero rows.
std::vector<SpectrumRow> SpectrumRows(const BlockTally& tally);

// Blocks of count 1, and blocks at the count limit.
uint64_t SingletonBlocks(const BlockTally& tally);
uint64_t SaturatedBlocks(const BlockTally& tally);

// The top blocks, best first.
std::vector<TopBlock> RankedTopBlocks(const BlockTally& tally);

// The number of stored blocks of a pass whose printed count lies in range,
// from one walk over its arena in storage order (every LEAF up to the next
// free one is in a tree). Known once the reading is done, before the trees
// are shaken, it places a filtered pass's lines in OutFile.
uint64_t KeysInRange(const LeafStore* store, const CountRange& range);

#endif
