// The hash table of a pass: one arena offset per slot, the offset of the
// slot's ROOT LEAF, or 0 while the slot's tree is empty. A phrase's slot is
// its hash (extract/block_hash.h); the slots of one pass are the ones whose
// top bits give the pass's number.
//
// The table is carved 64-byte aligned from a zero-filled block 65 bytes
// larger than itself, so that a slot never straddles two cache lines and a
// fetch of one line brings eight neighbouring slots. Each pass takes a
// table of its own and frees it at its end.
#ifndef QUILLFINCH_STORE_HASH_TABLE_H
#define QUILLFINCH_STORE_HASH_TABLE_H

#include <cstdint>

#include "common/status.h"
#include "store/memory_arena.h"

constexpr uint64_t kHashTableSlots = UINT64_C(1) << 24;
constexpr uint64_t kHashTableBytes = kHashTableSlots * sizeof(uint64_t);
constexpr uint64_t kHashBlockBytes = kHashTableBytes + kPlacementAlignment + 1;

// Takes a zero-filled table: *block receives the block to free, *table the
// slots inside it. kStatusAllocationDenied when the memory is refused and
// the hook does not answer kMemoryTryAgain.
Status TakeHashTable(const MemoryRefusalHook* refusal, uint8_t** block, uint64_t** table);

// Frees the block of a table (null: nothing) and clears both pointers.
void FreeHashTable(uint8_t** block, uint64_t** table);

#endif
