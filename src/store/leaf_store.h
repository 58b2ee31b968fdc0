// The foundation of the block store: the packed 226-byte LEAF record of the
// B-trees of order 3, the hash table of 16,777,216 tree roots, and the
// storage arena in which one pass takes its LEAFs, either a block of main
// memory or the swap file. Both arenas are addressed the same way, by arena
// offset from a base, so one set of access operations serves both modes.
#ifndef QUILLFINCH_STORE_LEAF_STORE_H
#define QUILLFINCH_STORE_LEAF_STORE_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "extract/block_window.h"
#include "run/run_options.h"
#include "run/run_report.h"

// LEAF: three child offsets, then two key slots; packed, little-endian.
constexpr uint32_t kChildFieldSize = 8;
constexpr uint32_t kFirstChild = 0;
constexpr uint32_t kSecondChild = 8;
constexpr uint32_t kThirdChild = 16;
constexpr uint32_t kKeySlotSize = kPhraseRecordSize;  // text, NUL, count
constexpr uint32_t kKeySlot1 = 24;
constexpr uint32_t kKeySlot2 = kKeySlot1 + kKeySlotSize;
constexpr uint32_t kLeafSize = kKeySlot2 + kKeySlotSize;  // 226 bytes
typedef uint8_t LEAF[kLeafSize];
constexpr uint32_t kKeyCountField = kPhraseCountField;  // inside a key slot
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

// The store of one pass. Arena offsets count from arena_base: the memory
// block's start in memory mode, the swap file's start in swap mode (the
// file is mapped, so its bytes are reached like the memory block's).
struct LeafStore {
  StorageMode mode;
  int32_t buffer_size_kb;
  FILE* log;                 // the pass log, for the arena-full report
  uint8_t* table_block;
  uint64_t* table;
  uint8_t* arena_base;
  uint64_t arena_size;       // bytes of the memory block or the swap file
  uint64_t arena_start;      // where the used length is counted from
  uint64_t next_free;        // where the next LEAF is taken
  uint64_t arena_end;
  int swap_descriptor;       // the swap file of this pass, in swap mode
};

// Little-endian fields of LEAFs and the swap file.
template <typename T>
inline void EncodeLittleEndian(uint8_t* at, T value) {
  for (unsigned i = 0; i < sizeof(T); i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
template <typename T>
inline T DecodeLittleEndian(const uint8_t* at) {
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); i++) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

// Set-up and release, once per pass. Each set-up prints its console line and
// ends the run itself when it fails.
void SetUpHashTable(LeafStore* store);
void SetUpArena(LeafStore* store, StorageMode mode, int32_t buffer_size_kb);
void ReleaseStore(LeafStore* store);

// Access operations on LEAFs, by arena offset.
inline const uint8_t* LeafAt(const LeafStore* store, uint64_t offset) {
  return store->arena_base + offset;
}
inline void ReadLeaf(const LeafStore* store, uint64_t offset, uint8_t* leaf) {
  memcpy(leaf, store->arena_base + offset, kLeafSize);
}
inline void WriteLeaf(LeafStore* store, uint64_t offset, const uint8_t* leaf) {
  memcpy(store->arena_base + offset, leaf, kLeafSize);
}
inline void WriteKeySlot(LeafStore* store, uint64_t offset, uint32_t key_field, const uint8_t* key) {
  memcpy(store->arena_base + offset + key_field, key, kKeySlotSize);
}
inline void WriteChildOffset(LeafStore* store, uint64_t offset, uint32_t child_field, uint64_t child) {
  EncodeLittleEndian<uint64_t>(store->arena_base + offset + child_field, child);
}
inline uint64_t ChildOffset(const uint8_t* leaf, uint32_t child_field) {
  return DecodeLittleEndian<uint64_t>(leaf + child_field);
}
inline bool KeySlotEmpty(const uint8_t* leaf, uint32_t key_field) { return leaf[key_field] == 0; }

// The arena is full unless more than one LEAF's size remains.
inline bool ArenaFull(const LeafStore* store) { return store->arena_end - store->next_free <= kLeafSize; }
inline uint64_t TakeLeaf(LeafStore* store) {
  uint64_t offset = store->next_free;
  store->next_free += kLeafSize;
  return offset;
}
inline uint64_t UsedLength(const LeafStore* store) { return store->next_free - store->arena_start; }

inline uint64_t ReadSlot(const LeafStore* store, uint32_t slot) { return store->table[slot]; }
inline void WriteSlot(LeafStore* store, uint32_t slot, uint64_t offset) { store->table[slot] = offset; }

// Asks the processor to fetch the LEAF at offset, or the ROOT LEAF of slot,
// ahead of its use. Always inlined: an out-of-line copy that only prefetches
// would count as free of effects and be dropped by the optimizer together
// with its calls.
__attribute__((always_inline)) inline void PrefetchLeaf(const LeafStore* store, uint64_t offset) {
  const uint8_t* leaf = LeafAt(store, offset);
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
  const uint8_t* leaf = LeafAt(store, offset);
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

// Ends the run with the arena-full report.
[[noreturn]] void FailArenaFull(const LeafStore* store, const PassStats* stats);

// The first phrase of an empty slot becomes a one-key ROOT LEAF; only its
// text is written, the zero-filled arena supplies the rest.
void NewRootLeaf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats);

#endif
