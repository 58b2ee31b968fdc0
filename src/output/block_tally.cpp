/*
 * Accumulates two histograms, blocks by count and blocks by number of files, together with a
 * bounded heap of the best-ranked blocks, and separately counts the stored keys that fall in a
 * range. InitBlockTally has to run first, since it sizes the arrays that adding and merging index
 * directly. The heap and its floor change together: the floor turns weak blocks away before their
 * phrase is copied. Reading out rows or the ranking leaves a tally unchanged, so it can still be
 * added to afterwards.
 */
#include "output/block_tally.h"

#include <algorithm>

#include "common/coding.h"

void InitBlockTally(BlockTally* tally, uint32_t top_limit, bool counts_files, TopOrder top_order) {
  tally->distinct = 0;
  tally->dense.assign(kDenseCounts, 0);
  tally->sparse.clear();
  tally->counts_files = counts_files;
  tally->files_dense.assign(counts_files ? kDenseCounts : 0, 0);
  tally->files_sparse.clear();
  tally->top_order = top_order;
  tally->top_limit = top_limit;
  tally->top.clear();
  // With no top blocks wanted, the highest floor keeps TallyBlock from offering to an empty heap;
  // otherwise 0 admits every block until the heap is full.
  tally->top_floor = top_limit == 0 ? UINT32_MAX : 0;
}

// Takes block into the heap if it ranks, and keeps the floor: once the heap
// is full, a block of a count (or files) below its weakest cannot rank. The
// heap's order is the ranking's: its front is the block that ranks last.
static void OfferTop(BlockTally* tally, const TopBlock& block) {
  std::vector<TopBlock>& top = tally->top;
  const TopOrder order = tally->top_order;
  auto heap_order = [order](const TopBlock& a, const TopBlock& b) { return RanksBefore(order, a, b); };
  if (top.size() < tally->top_limit) {
    top.push_back(block);
    std::push_heap(top.begin(), top.end(), heap_order);
  } else if (RanksBefore(order, block, top.front())) {
    // pop_heap moves the weakest block to the back, where the new one overwrites it, so the size
    // stays at top_limit.
    std::pop_heap(top.begin(), top.end(), heap_order);
    top.back() = block;
    std::push_heap(top.begin(), top.end(), heap_order);
  }
  // The floor is the weakest value itself, not one more, because ties are settled further on. With
  // a limit of 2 and counts 9 and 5 held, the floor is 5, and another block of count 5 enters if
  // its phrase is lower.
  if (top.size() == tally->top_limit) {
    tally->top_floor = order == kTopByFiles ? top.front().files : top.front().count;
  }
}

void OfferTopBlock(BlockTally* tally, uint32_t count, uint32_t files, const uint8_t* phrase) {
  TopBlock block;
  block.count = count;
  block.files = files;
  memcpy(block.phrase, phrase, kPhraseLength);
  OfferTop(tally, block);
}

void MergeBlockTally(BlockTally* into, const BlockTally& from) {
  into->distinct += from.distinct;
  for (uint32_t count = 0; count < kDenseCounts; count++) into->dense[count] += from.dense[count];
  for (const auto& row : from.sparse) into->sparse[row.first] += row.second;
  if (into->counts_files && from.counts_files) {
    for (uint32_t files = 0; files < kDenseCounts; files++) into->files_dense[files] += from.files_dense[files];
    for (const auto& row : from.files_sparse) into->files_sparse[row.first] += row.second;
  }
  // With a limit of 0 the heap stays empty, and OfferTop would read the front of an empty vector.
  if (into->top_limit == 0) return;
  for (const TopBlock& block : from.top) OfferTop(into, block);
}

void TallySpectrumRow(BlockTally* tally, uint32_t count, uint64_t blocks) {
  tally->distinct += blocks;
  AddSpectrumRow(&tally->dense, &tally->sparse, count, blocks);
}

// Leaves distinct alone: the same blocks are already added to it by their count rows.
void TallyFilesRow(BlockTally* tally, uint32_t files, uint64_t blocks) {
  if (tally->counts_files) AddSpectrumRow(&tally->files_dense, &tally->files_sparse, files, blocks);
}

// The rows of one spectrum, ascending, without zero rows.
static std::vector<SpectrumRow> RowsOf(const std::vector<uint64_t>& dense,
                                       const std::map<uint32_t, uint64_t>& sparse) {
  std::vector<SpectrumRow> rows;
  for (uint32_t value = 0; value < dense.size(); value++) {
    if (dense[value] != 0) rows.emplace_back(value, dense[value]);
  }
  // Map keys start at kDenseCounts, so appending them after the array keeps the rows ascending.
  for (const auto& row : sparse) {
    if (row.second != 0) rows.emplace_back(row.first, row.second);
  }
  return rows;
}

std::vector<SpectrumRow> SpectrumRows(const BlockTally& tally) { return RowsOf(tally.dense, tally.sparse); }

std::vector<SpectrumRow> FilesSpectrumRows(const BlockTally& tally) {
  return RowsOf(tally.files_dense, tally.files_sparse);
}

uint64_t SingletonBlocks(const BlockTally& tally) { return tally.dense[1]; }

uint64_t SaturatedBlocks(const BlockTally& tally) {
  // Stored values kCountLimit - 1 and kCountLimit both print as kCountLimit, so this row holds
  // both.
  auto row = tally.sparse.find(kCountLimit);
  return row == tally.sparse.end() ? 0 : row->second;
}

std::vector<TopBlock> RankedTopBlocks(const BlockTally& tally) {
  std::vector<TopBlock> ranked = tally.top;
  const TopOrder order = tally.top_order;
  std::sort(ranked.begin(), ranked.end(),
            [order](const TopBlock& a, const TopBlock& b) { return RanksBefore(order, a, b); });
  return ranked;
}

// Whether the key slot at key lies in range.
template <typename Layout>
static bool KeySlotInRange(const uint8_t* key, const CountRange& range) {
  // The stored count is one less than the printed one: stored 0 is tested as 1, so a min_count of
  // 2 drops it.
  uint32_t stored = DecodeLittleEndian<uint32_t>(key + kKeyCountField);
  return KeyInRange(range, PrintedCount(stored), Layout::kCountsFiles ? KeyFiles(key) : 1);
}

template <typename Layout>
static uint64_t KeysInRangeOf(const LeafStore* store, const CountRange& range) {
  uint64_t first = FirstLeafOffset(store);
  uint64_t keys = 0;
  for (uint64_t offset = first; offset + Layout::kLeafSize <= store->next_free;
       offset += Layout::kLeafSize) {
    const uint8_t* leaf = LeafAt(store, offset);
    keys += KeySlotInRange<Layout>(leaf + kKeySlot1, range);
    // A leaf holds one or two keys; the first slot is counted unconditionally, the second only
    // when filled.
    if (!KeySlotEmpty(leaf, Layout::kKeySlot2)) {
      keys += KeySlotInRange<Layout>(leaf + Layout::kKeySlot2, range);
    }
  }
  return keys;
}

// The layout must match the store's, as it sets both the step between leaves and the place of the
// second key.
uint64_t KeysInRange(const LeafStore* store, const CountRange& range) {
  return store->counts_files ? KeysInRangeOf<FilesLeaf>(store, range)
                             : KeysInRangeOf<CountLeaf>(store, range);
}
