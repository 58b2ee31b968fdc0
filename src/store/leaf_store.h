// The block store of one pass: a hash table of 16,777,216 tree roots over a
// storage arena in which the pass takes its LEAFs, a block of main memory
// (memory mode) or the swap file (swap mode). Both arenas are addressed the
// same way, by arena offset from a base, so one set of access operations
// serves both modes, and search, insertion and shaking have one code path.
//
// This header is the store's umbrella: it brings in the parts, each in a
// file of its own, and ties them into the LeafStore a pass works with.
//   store/leaf_format.h   the LEAF record's layout
//   store/hash_table.h    the table of ROOT LEAF offsets
//   store/memory_arena.h  memory arenas, their kinds, and the budget
//   store/swap_file.h     the swap file: lock, mapping, positioned I/O
//   store/tree_search.h, store/tree_insert.h   the B-tree operations
//
// An arena's LEAFs are taken one after another and never freed or moved.
// A self-sizing arena (BufferSize "auto") grows as the pass takes LEAFs,
// by an eighth of its size and at least 64 MiB; a step that cannot be had
// is tried again at half its size, down to one LEAF, before the arena
// counts as exhausted. A failed positioned access of the swap file is kept
// as the store's failure and ends the pass at the caller's next check.
//
// A store that is refused memory (an allocation, the budget, the address
// space or the disk) asks the caller what to do before it gives up: try
// again (memory that others held was given back), stand by the refusal,
// or give up at once (the caller runs the pass again later).
//
// Everything a store works with lives in its LeafStore, which the caller
// owns; the only state shared between stores is the caller's memory budget.
#ifndef QUILLFINCH_STORE_LEAF_STORE_H
#define QUILLFINCH_STORE_LEAF_STORE_H

#include <cstdint>
#include <cstring>

#include "common/coding.h"
#include "common/pass_stats.h"
#include "common/report_sink.h"
#include "common/status.h"
#include "store/hash_table.h"
#include "store/leaf_format.h"
#include "store/memory_arena.h"
#include "store/swap_file.h"

enum StorageMode { kMemoryMode, kSwapMode };

// The tree stack: the search's path of (LEAF, child field) entries and the
// shaking's path of single offsets share its bytes; the uses never overlap.
constexpr uint32_t kTreeStackBytes = 196608;
struct SearchEntry {
  uint64_t leaf;
  uint64_t child_field;  // the child field followed: 0, 8 or 16
};
constexpr uint32_t kSearchStackEntries = kTreeStackBytes / sizeof(SearchEntry);  // 12,288
constexpr uint32_t kShakingPathEntries = kTreeStackBytes / sizeof(uint64_t);     // 24,576
union TreeStack {
  SearchEntry search[kSearchStackEntries];
  uint64_t shaking[kShakingPathEntries];
};

// The insertion's working LEAFs.
struct InsertionBuffers {
  LEAF leaf;   // the working copy of the LEAF being changed
  LEAF split;  // the new right LEAF of an inner split
};

// What a store is set up with.
struct StoreConfig {
  StorageMode mode;
  int32_t buffer_size_kb;   // the fixed arena's BufferSize
  bool self_sizing;         // BufferSize "auto"
  MemoryBudget* budget;     // self-sizing memory arenas; may be null
  SwapLock* swap_lock;      // swap mode; may be null (no lock kept)
  SpareArena* spare = nullptr;  // fixed memory arenas; may be null (none kept)
  const MemoryRefusalHook* refusal = nullptr;  // may be null: refusals stand
  bool counts_files = false;  // the files record (FilesLeaf), or the counted one
};

// The store of one pass. Arena offsets count from arena_base: the memory
// block's start in memory mode, the swap file's start in swap mode. The
// fields outside the groups are the ones the hot path or the callers
// outside the store reach; the hot ones lie first, together.
struct LeafStore {
  StorageMode mode;
  uint32_t leaf_size;        // CountLeaf's or FilesLeaf's kLeafSize
  bool counts_files;         // the LEAFs are files records
  int32_t buffer_size_kb;    // fixed: as given; self-sizing: the size reached
  bool self_sizing;
  uint8_t* table_block;      // the hash table's block, to free
  uint64_t* table;           // the hash table's slots
  uint8_t* arena_base;       // null: the swap file is reached by positioned I/O
  uint64_t arena_size;       // bytes of the memory block or the swap file
  uint64_t arena_start;      // where the used length is counted from
  uint64_t next_free;        // where the next LEAF is taken
  uint64_t arena_end;
  MemoryArena memory;        // memory mode: reservation, budget, spare arena
  const MemoryRefusalHook* refusal;  // asked after a refusal; set before the set-up
  SwapFile swap;             // swap mode: the file's descriptor and reservation
  mutable Status failure;    // the first failure met while storing or shaking
  TreeStack stack;
  InsertionBuffers insertion;
};

// Prepares a store for SetUpHashTable and SetUpArena; ReleaseStore may be
// called on it at any time after.
void InitStore(LeafStore* store);

// Set-up, once per pass: each reports its allocation to the sink before it
// tries it and once it succeeded.
Status SetUpHashTable(LeafStore* store, const ReportSink* sink);
Status SetUpArena(LeafStore* store, const StoreConfig* config, const ReportSink* sink);
// Releases what the set-up took; a self-sizing swap file is trimmed to the
// size of the advised BufferSize first.
Status ReleaseStore(LeafStore* store);

// Access operations on LEAFs, by arena offset. The LEAF LeafAt gives stays
// valid until the next access operation.
inline const uint8_t* LeafAt(const LeafStore* store, uint64_t offset) {
  if (store->arena_base != nullptr) return store->arena_base + offset;
  return ReadLeafFromFile(&store->swap, offset, &store->failure);
}
template <typename Layout>
inline void ReadLeaf(const LeafStore* store, uint64_t offset, uint8_t* leaf) {
  memcpy(leaf, LeafAt(store, offset), Layout::kLeafSize);
}
inline void WriteBytes(LeafStore* store, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  if (store->arena_base != nullptr) {
    memcpy(store->arena_base + offset, bytes, length);
  } else {
    WriteToFile(&store->swap, offset, bytes, length, &store->failure);
  }
}
template <typename Layout>
inline void WriteLeaf(LeafStore* store, uint64_t offset, const uint8_t* leaf) {
  WriteBytes(store, offset, leaf, Layout::kLeafSize);
}
template <typename Layout>
inline void WriteKeySlot(LeafStore* store, uint64_t offset, uint32_t key_field, const uint8_t* key) {
  WriteBytes(store, offset + key_field, key, Layout::kKeySlotSize);
}
inline void WriteChildOffset(LeafStore* store, uint64_t offset, uint32_t child_field, uint64_t child) {
  uint8_t field[kChildFieldSize];
  EncodeLittleEndian<uint64_t>(field, child);
  WriteBytes(store, offset + child_field, field, kChildFieldSize);
}

// The arena is full unless more than one LEAF's size remains.
inline bool ArenaFull(const LeafStore* store) {
  return store->arena_end - store->next_free <= store->leaf_size;
}
// Makes room for another LEAF in a full arena: a self-sizing arena grows, a
// fixed one cannot. The step is an eighth of the arena, at least 64 MiB;
// where that cannot be had and the caller stands by the refusal, half of
// it, and so on down to one LEAF. False, with the store's failure set, when
// there is no room.
bool GrowArena(LeafStore* store);
inline bool RoomForLeaf(LeafStore* store) { return !ArenaFull(store) || GrowArena(store); }
// Takes the next LEAF of the arena; RoomForLeaf must have said there is room.
inline uint64_t TakeLeaf(LeafStore* store) {
  uint64_t offset = store->next_free;
  store->next_free += store->leaf_size;
  return offset;
}
// The bytes of the arena used so far, counted from arena_start.
inline uint64_t UsedLength(const LeafStore* store) { return store->next_free - store->arena_start; }
// Where the first LEAF of the arena is: the swap file's start holds its
// signature. Every LEAF from here to the next free one is in a tree.
inline uint64_t FirstLeafOffset(const LeafStore* store) {
  return store->mode == kSwapMode ? kSwapSignatureSize : store->arena_start;
}

constexpr uint32_t kCacheLine = 64;
constexpr uint32_t kPrefetchedLeafBytes = CountLeaf::kLeafSize;
static_assert((CountLeaf::kLeafSize + kCacheLine - 1) / kCacheLine ==
                  (FilesLeaf::kLeafSize + kCacheLine - 1) / kCacheLine,
              "a LEAF of either width spans as many cache lines");

// The ROOT LEAF offset of slot (0: the slot's tree is empty), and its
// setting.
inline uint64_t ReadSlot(const LeafStore* store, uint32_t slot) { return store->table[slot]; }
inline void WriteSlot(LeafStore* store, uint32_t slot, uint64_t offset) { store->table[slot] = offset; }

// Asks the processor to fetch the LEAF at offset, or the ROOT LEAF of slot,
// ahead of its use (the cache lines of a LEAF of either width, which are
// as many); nothing for a swap file without a mapping. Always
// inlined: an out-of-line copy that only prefetches would count as free of
// effects and be dropped by the optimizer together with its calls.
__attribute__((always_inline)) inline void PrefetchLeaf(const LeafStore* store, uint64_t offset) {
  if (store->arena_base == nullptr) return;
  const uint8_t* leaf = store->arena_base + offset;
  for (uint32_t line = 0; line < kPrefetchedLeafBytes; line += kCacheLine) __builtin_prefetch(leaf + line);
}
__attribute__((always_inline)) inline void PrefetchRoot(const LeafStore* store, uint32_t slot) {
  uint64_t root = store->table[slot];
  if (root != 0) PrefetchLeaf(store, root);
}

// Fetches the children of the LEAF at offset (or of slot's ROOT LEAF), once
// the LEAF itself has arrived, so that a walk's second level is not waited
// for either.
__attribute__((always_inline)) inline void PrefetchChildren(const LeafStore* store,
                                                            uint64_t offset) {
  if (store->arena_base == nullptr) return;
  const uint8_t* leaf = store->arena_base + offset;
  for (uint32_t field = kFirstChild; field <= kThirdChild; field += kChildFieldSize) {
    uint64_t child = ChildOffset(leaf, field);
    if (child != 0) PrefetchLeaf(store, child);
  }
}
__attribute__((always_inline)) inline void PrefetchRootChildren(const LeafStore* store,
                                                                uint32_t slot) {
  uint64_t root = store->table[slot];
  if (root != 0) PrefetchChildren(store, root);
}

#endif
