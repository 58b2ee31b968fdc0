/*
 * Keeps the count spectrum and a bounded heap of the highest-ranking blocks, and derives a run's
 * figures from them. A tally must be initialised before it is filled, merged or read, since the
 * dense array has no elements until then. Blocks reach the heap one by one or from another tally's
 * heap, and both ways go through the same replacement step. The walk over a store's leaves at the
 * end uses no tally.
 */
#include "output/block_tally.h"

#include <algorithm>

#include "common/coding.h"

// The heap's order: the front is the block that ranks last.
static bool HeapOrder(const TopBlock& a, const TopBlock& b) { return RanksBefore(a, b); }

void InitBlockTally(BlockTally* tally, uint32_t top_limit) {
  tally->distinct = 0;
  tally->dense.assign(kDenseCounts, 0);
  tally->sparse.clear();
  tally->top_limit = top_limit;
  tally->top.clear();
  // With no top blocks wanted, the highest possible floor keeps TallyBlock from offering;
  // otherwise 0 lets every block in until the heap is full.
  tally->top_floor = top_limit == 0 ? UINT32_MAX : 0;
}

// Takes block into the heap if it ranks, and keeps the floor: once the heap
// is full, a block of a count below its weakest cannot rank.
static void OfferTop(BlockTally* tally, const TopBlock& block) {
  // Needs a limit above 0, because with a limit of 0 the empty heap would be asked for its front.
  std::vector<TopBlock>& top = tally->top;
  if (top.size() < tally->top_limit) {
    top.push_back(block);
    std::push_heap(top.begin(), top.end(), HeapOrder);
  } else if (RanksBefore(block, top.front())) {
    std::pop_heap(top.begin(), top.end(), HeapOrder);
    top.back() = block;
    std::push_heap(top.begin(), top.end(), HeapOrder);
  }
  // A count equal to the floor may still rank by its phrase. With a limit of 2 and counts 9 and 5
  // held, the floor is 5: a block of count 4 is turned away, one of count 5 replaces the weakest
  // if its phrase is lower.
  if (top.size() == tally->top_limit) tally->top_floor = top.front().count;
}

void OfferTopBlock(BlockTally* tally, uint32_t count, const uint8_t* phrase) {
  TopBlock block;
  block.count = count;
  memcpy(block.phrase, phrase, kPhraseLength);
  OfferTop(tally, block);
}

void MergeBlockTally(BlockTally* into, const BlockTally& from) {
  into->distinct += from.distinct;
  for (uint32_t count = 0; count < kDenseCounts; count++) into->dense[count] += from.dense[count];
  for (const auto& row : from.sparse) into->sparse[row.first] += row.second;
  // OfferTop must not be reached with a limit of 0.
  if (into->top_limit == 0) return;
  for (const TopBlock& block : from.top) OfferTop(into, block);
}

void TallySpectrumRow(BlockTally* tally, uint32_t count, uint64_t blocks) {
  tally->distinct += blocks;
  if (count < kDenseCounts) {
    tally->dense[count] += blocks;
  } else {
    tally->sparse[count] += blocks;
  }
}

std::vector<SpectrumRow> SpectrumRows(const BlockTally& tally) {
  std::vector<SpectrumRow> rows;
  for (uint32_t count = 0; count < kDenseCounts; count++) {
    if (tally.dense[count] != 0) rows.emplace_back(count, tally.dense[count]);
  }
  // The map holds only counts from kDenseCounts up, in ascending order, so appending it after the
  // array keeps the rows sorted.
  for (const auto& row : tally.sparse) {
    if (row.second != 0) rows.emplace_back(row.first, row.second);
  }
  return rows;
}

uint64_t SingletonBlocks(const BlockTally& tally) { return tally.dense[1]; }

uint64_t SaturatedBlocks(const BlockTally& tally) {
  auto row = tally.sparse.find(kCountLimit);
  return row == tally.sparse.end() ? 0 : row->second;
}

std::vector<TopBlock> RankedTopBlocks(const BlockTally& tally) {
  std::vector<TopBlock> ranked = tally.top;
  std::sort(ranked.begin(), ranked.end(), RanksBefore);
  return ranked;
}

uint64_t KeysInRange(const LeafStore* store, const CountRange& range) {
  uint64_t first = FirstLeafOffset(store);
  uint64_t keys = 0;
  for (uint64_t offset = first; offset + kLeafSize <= store->next_free; offset += kLeafSize) {
    const uint8_t* leaf = LeafAt(store, offset);
    // The first slot is read without an empty test, so each leaf walked must hold a key there;
    // only the second may be empty.
    uint32_t stored = DecodeLittleEndian<uint32_t>(leaf + kKeySlot1 + kKeyCountField);
    keys += CountInRange(range, PrintedCount(stored));
    if (!KeySlotEmpty(leaf, kKeySlot2)) {
      stored = DecodeLittleEndian<uint32_t>(leaf + kKeySlot2 + kKeyCountField);
      keys += CountInRange(range, PrintedCount(stored));
    }
  }
  return keys;
}
