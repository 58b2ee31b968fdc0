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
// A run that counts the files that hold each block tallies their spectrum
// too (how many blocks are held by one file, by two, ...) and may rank its
// top blocks by files instead of by count.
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

// The printed counts OutFile keeps, both ends included, and the fewest
// files that must hold a block it keeps (a run that counts no files has
// one for every block).
struct CountRange {
  uint32_t min_count = 1;
  uint32_t max_count = kCountLimit;
  uint32_t min_files = 1;
};
constexpr CountRange kEveryCount = {1, kCountLimit, 1};

inline bool KeyInRange(const CountRange& range, uint32_t count, uint32_t files) {
  return count >= range.min_count && count <= range.max_count && files >= range.min_files;
}
inline bool RangeIsEverything(const CountRange& range) {
  return range.min_count <= 1 && range.max_count >= kCountLimit && range.min_files <= 1;
}

// The printed count of a stored count: one more, up to the limit.
inline uint32_t PrintedCount(uint32_t stored) { return stored < kCountLimit ? stored + 1 : stored; }

// One of the top blocks: its printed count, its files (1 where a run counts
// none) and its phrase.
struct TopBlock {
  uint32_t count;
  uint32_t files;
  char phrase[kPhraseLength];
};

// What the top blocks are ranked by.
enum TopOrder { kTopByCount, kTopByFiles };

// True when a ranks before b: by count, the higher count first, then the
// lower phrase (the phrase order is the order of the blocks' bytes); by
// files, the more files first, then the higher count, then the lower
// phrase.
inline bool RanksBefore(TopOrder order, const TopBlock& a, const TopBlock& b) {
  if (order == kTopByFiles && a.files != b.files) return a.files > b.files;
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
  bool counts_files = false;     // the files spectrum is kept
  std::vector<uint64_t> files_dense;    // files_dense[f]: blocks in f < kDenseCounts files
  std::map<uint32_t, uint64_t> files_sparse;  // the larger numbers of files
  TopOrder top_order = kTopByCount;
  uint32_t top_limit = 0;        // top blocks kept; 0: none
  std::vector<TopBlock> top;     // a heap whose front ranks last
  uint32_t top_floor = UINT32_MAX;  // the least count (or files) that may still rank
};

// Makes tally empty and ready to count, keeping up to top_limit top blocks
// ranked by top_order, and the files spectrum when counts_files.
void InitBlockTally(BlockTally* tally, uint32_t top_limit, bool counts_files = false,
                    TopOrder top_order = kTopByCount);

// Offers a block to the top heap; called by TallyBlock only when it can rank.
void OfferTopBlock(BlockTally* tally, uint32_t count, uint32_t files, const uint8_t* phrase);

// Adds blocks to row `value` of a spectrum.
inline void AddSpectrumRow(std::vector<uint64_t>* dense, std::map<uint32_t, uint64_t>* sparse,
                           uint32_t value, uint64_t blocks) {
  if (value < kDenseCounts) {
    (*dense)[value] += blocks;
  } else {
    (*sparse)[value] += blocks;
  }
}

// Counts one stored block of printed count `count` (1 to kCountLimit), held
// by `files` files (1 where the run counts none), whose phrase is at
// `phrase`.
inline void TallyBlock(BlockTally* tally, uint32_t count, uint32_t files, const uint8_t* phrase) {
  tally->distinct++;
  AddSpectrumRow(&tally->dense, &tally->sparse, count, 1);
  if (tally->counts_files) AddSpectrumRow(&tally->files_dense, &tally->files_sparse, files, 1);
  uint32_t rank = tally->top_order == kTopByFiles ? files : count;
  if (rank >= tally->top_floor) OfferTopBlock(tally, count, files, phrase);
}

// Adds every block of `from` to `into`; the top heap keeps into's limit.
void MergeBlockTally(BlockTally* into, const BlockTally& from);

// Adds `blocks` blocks of printed count `count` to the spectrum, as a
// reader of an earlier run's figures does (no phrases, no top blocks).
void TallySpectrumRow(BlockTally* tally, uint32_t count, uint64_t blocks);

// The spectrum's rows in ascending order of count, without zero rows.
std::vector<SpectrumRow> SpectrumRows(const BlockTally& tally);

// The files spectrum's rows (files, blocks held by that many) in ascending
// order of files, without zero rows; none where the run counts no files.
std::vector<SpectrumRow> FilesSpectrumRows(const BlockTally& tally);

// Adds `blocks` blocks held by `files` files to the files spectrum, as a
// reader of an earlier run's OutFile does.
void TallyFilesRow(BlockTally* tally, uint32_t files, uint64_t blocks);

// Blocks of count 1, and blocks at the count limit.
uint64_t SingletonBlocks(const BlockTally& tally);
uint64_t SaturatedBlocks(const BlockTally& tally);

// The top blocks, best first.
std::vector<TopBlock> RankedTopBlocks(const BlockTally& tally);

// The number of stored blocks of a pass whose printed count and files lie in range,
// from one walk over its arena in storage order (every LEAF up to the next
// free one is in a tree). Known once the reading is done, before the trees
// are shaken, it places a filtered pass's lines in OutFile.
uint64_t KeysInRange(const LeafStore* store, const CountRange& range);

#endif
