// The foundation of the block store: the packed 226-byte LEAF record of the
// B-trees of order 3, the hash table of 16,777,216 tree roots, and the
// storage arena in which one pass takes its LEAFs, either a block of main
// memory or the swap file. Both arenas are addressed the same way, by arena
// offset from a base, so one set of access operations serves both modes.
//
// The swap file is mapped where the address space allows. Where it does not
// (an address-space limit), its LEAFs are read and written in place with
// positioned reads and writes on its descriptor; the file's bytes are the
// same either way. A failed positioned access is kept as the store's
// failure and ends the pass at the caller's next check.
//
// A self-sizing arena (BufferSize "auto") reserves address space up front
// and grows as the pass takes LEAFs: in memory, pages are only taken when
// they are touched; on disk, the swap file is extended in large steps, each
// step mapped behind the pages already mapped (which stay mapped), and
// trimmed at the end of the pass to the size the advised BufferSize gives.
// Under an address-space limit a memory arena reserves only what it holds
// and grows its mapping (which may move: LEAFs are reached by offset); a
// swap file that outgrows its reservation is reached by positioned I/O
// from then on. A step that cannot be had is tried again at half its size,
// down to one LEAF, before the arena counts as exhausted.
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

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/coding.h"
#include "common/pass_stats.h"
#include "common/report_sink.h"
#include "common/status.h"
#include "extract/block_window.h"

enum StorageMode { kMemoryMode, kSwapMode };

// LEAF: three child offsets, then two key slots; packed, little-endian.
constexpr uint32_t kChildFieldSize = 8;
constexpr uint32_t kFirstChild = 0;
constexpr uint32_t kSecondChild = 8;
constexpr uint32_t kThirdChild = 16;
constexpr uint32_t kKeySlotSize = kPhraseRecordSize;  // text, NUL, count
constexpr uint32_t kKeySlot1 = 24;
constexpr uint32_t kKeySlot2 = kKeySlot1 + kKeySlotSize;
constexpr uint32_t kLeafSize = kKeySlot2 + kKeySlotSize;  // 226 bytes
// A new LEAF is written from its start through the first byte of its second
// key slot: children, first key, and the empty mark of the second. The rest
// of the second slot is only read once a key is written into it whole.
constexpr uint32_t kFreshLeafBytes = kKeySlot2 + 1;
typedef uint8_t LEAF[kLeafSize];
constexpr uint32_t kKeyCountField = kPhraseCountField;  // inside a key slot
constexpr uint32_t kCountFieldSize = 4;
constexpr uint32_t kCountLimit = 9999999;

// Hash table: one arena offset per slot, carved 64-byte aligned from a block
// 65 bytes larger than the table.
constexpr uint64_t kHashTableSlots = UINT64_C(1) << 24;
constexpr uint64_t kHashTableBytes = kHashTableSlots * sizeof(uint64_t);
constexpr uint64_t kPlacementAlignment = 64;
constexpr uint64_t kHashBlockBytes = kHashTableBytes + kPlacementAlignment + 1;

// Storage arena sizes: BufferSize KB plus a fixed overhead.
constexpr uint64_t kMemoryArenaOverhead = 79;
constexpr uint64_t kSwapSignatureSize = 14;  // "QUILLFINCHISH" and 0x1A
constexpr char kSwapFileName[] = "Quillfinch_64bit.swp";
// The smallest BufferSize in KB; a self-sizing arena starts at it.
constexpr int32_t kMinBufferSizeKb = 1023;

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

// Bytes that the self-sizing memory arenas of a run may still take, shared
// by the passes that run at once; owned by the caller. A growth takes its
// bytes from both counts: memory, and address space under a limit.
constexpr uint64_t kNoAddressSpaceLimit = UINT64_MAX;
struct MemoryBudget {
  std::atomic<uint64_t> available;
  std::atomic<uint64_t> address_space{kNoAddressSpaceLimit};  // no limit: never counted
};

// What the caller answers a store that was refused memory.
enum MemoryAnswer {
  kMemoryTryAgain,  // memory that others held was given back: try the same again
  kMemoryRefused,   // no one else holds any: the refusal stands (smaller steps may be tried)
  kMemoryGiveUp,    // fail at once: the caller gives the memory back and runs the pass again
};

// Asked by a store each time it is refused memory; owned by the caller.
// Without one, every refusal stands.
struct MemoryRefusalHook {
  MemoryAnswer (*answer)(void* context);
  void* context;
};

// The swap file's advisory lock, held by a run from its first swap-mode
// pass to its end through a descriptor of its own; owned by the caller.
// Its mutex is held while a pass opens or creates the swap file, so that
// whoever removes the file at the end of an interrupted run can keep any
// pass from making it anew.
struct SwapLock {
  int descriptor = -1;  // -1 while not held
  std::mutex opening;
};

// A fixed memory arena kept from one pass for the next pass of the same
// worker, so that its pages are not given back and cleared again; owned by
// the caller, who frees it with ReleaseSpareArena. A pass that takes it
// writes every LEAF whole before it reads one, so stale bytes of the pass
// before are never seen.
struct SpareArena {
  uint8_t* block;  // null while there is none
  uint64_t size;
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
};

// The store of one pass. Arena offsets count from arena_base: the memory
// block's start in memory mode, the swap file's start in swap mode.
struct LeafStore {
  StorageMode mode;
  int32_t buffer_size_kb;    // fixed: as given; self-sizing: the size reached
  bool self_sizing;
  uint8_t* table_block;
  uint64_t* table;
  uint8_t* arena_base;       // null: the swap file is reached by positioned I/O
  uint64_t arena_size;       // bytes of the memory block or the swap file
  uint64_t arena_start;      // where the used length is counted from
  uint64_t next_free;        // where the next LEAF is taken
  uint64_t arena_end;
  uint64_t reserved;         // address space reserved for a self-sizing arena
  uint8_t* reservation;      // its start (self-sizing), or null
  uint64_t budget_taken;     // bytes of the memory budget this store holds
  MemoryBudget* budget;
  SpareArena* spare;         // where a fixed memory arena goes at release
  const MemoryRefusalHook* refusal;  // asked after a refusal; set before the set-up
  int swap_descriptor;       // the swap file of this pass, in swap mode
  mutable Status failure;    // the first failure met while storing or shaking
  mutable LEAF file_leaf;    // positioned I/O: the LEAF read last
  TreeStack stack;
  LEAF leaf_buffer;          // the working copy of insertion
  LEAF split_buffer;         // the new right LEAF of an inner split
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
// Frees a spare arena's block, if it holds one.
void ReleaseSpareArena(SpareArena* spare);
// Releases the swap lock of a run; its descriptor is closed.
void ReleaseSwapLock(SwapLock* lock);
// Takes the swap lock on the swap file in the working directory, creating
// the file if it is missing, without changing its bytes.
Status TakeSwapLock(SwapLock* lock);

// Positioned I/O of the swap file, for a store without a mapping.
const uint8_t* ReadLeafFromFile(const LeafStore* store, uint64_t offset);
void WriteToFile(const LeafStore* store, uint64_t offset, const uint8_t* bytes, uint32_t length);

// Access operations on LEAFs, by arena offset. The LEAF LeafAt gives stays
// valid until the next access operation.
inline const uint8_t* LeafAt(const LeafStore* store, uint64_t offset) {
  if (store->arena_base != nullptr) return store->arena_base + offset;
  return ReadLeafFromFile(store, offset);
}
inline void ReadLeaf(const LeafStore* store, uint64_t offset, uint8_t* leaf) {
  memcpy(leaf, LeafAt(store, offset), kLeafSize);
}
inline void WriteBytes(LeafStore* store, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  if (store->arena_base != nullptr) {
    memcpy(store->arena_base + offset, bytes, length);
  } else {
    WriteToFile(store, offset, bytes, length);
  }
}
inline void WriteLeaf(LeafStore* store, uint64_t offset, const uint8_t* leaf) {
  WriteBytes(store, offset, leaf, kLeafSize);
}
inline void WriteKeySlot(LeafStore* store, uint64_t offset, uint32_t key_field, const uint8_t* key) {
  WriteBytes(store, offset + key_field, key, kKeySlotSize);
}
inline void WriteChildOffset(LeafStore* store, uint64_t offset, uint32_t child_field, uint64_t child) {
  uint8_t field[kChildFieldSize];
  EncodeLittleEndian<uint64_t>(field, child);
  WriteBytes(store, offset + child_field, field, kChildFieldSize);
}
inline uint64_t ChildOffset(const uint8_t* leaf, uint32_t child_field) {
  return DecodeLittleEndian<uint64_t>(leaf + child_field);
}
inline bool KeySlotEmpty(const uint8_t* leaf, uint32_t key_field) { return leaf[key_field] == 0; }

// The arena is full unless more than one LEAF's size remains.
inline bool ArenaFull(const LeafStore* store) { return store->arena_end - store->next_free <= kLeafSize; }
// Makes room for another LEAF in a full arena: a self-sizing arena grows, a
// fixed one cannot. The step is an eighth of the arena, at least 64 MiB;
// where that cannot be had and the caller stands by the refusal, half of
// it, and so on down to one LEAF. False, with the store's failure set, when
// there is no room.
bool GrowArena(LeafStore* store);
inline bool RoomForLeaf(LeafStore* store) { return !ArenaFull(store) || GrowArena(store); }
inline uint64_t TakeLeaf(LeafStore* store) {
  uint64_t offset = store->next_free;
  store->next_free += kLeafSize;
  return offset;
}
inline uint64_t UsedLength(const LeafStore* store) { return store->next_free - store->arena_start; }
// Where the first LEAF of the arena is: the swap file's start holds its
// signature. Every LEAF from here to the next free one is in a tree.
inline uint64_t FirstLeafOffset(const LeafStore* store) {
  return store->mode == kSwapMode ? kSwapSignatureSize : store->arena_start;
}

inline uint64_t ReadSlot(const LeafStore* store, uint32_t slot) { return store->table[slot]; }
inline void WriteSlot(LeafStore* store, uint32_t slot, uint64_t offset) { store->table[slot] = offset; }

// Asks the processor to fetch the LEAF at offset, or the ROOT LEAF of slot,
// ahead of its use; nothing for a swap file without a mapping. Always
// inlined: an out-of-line copy that only prefetches would count as free of
// effects and be dropped by the optimizer together with its calls.
__attribute__((always_inline)) inline void PrefetchLeaf(const LeafStore* store, uint64_t offset) {
  if (store->arena_base == nullptr) return;
  const uint8_t* leaf = store->arena_base + offset;
  for (uint32_t line = 0; line < kLeafSize; line += 64) __builtin_prefetch(leaf + line);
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

// The first phrase of an empty slot becomes a one-key ROOT LEAF; only its
// text is written, the zero-filled arena supplies the rest. False when the
// arena has no room (the store's failure says why).
bool NewRootLeaf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats);

#endif
