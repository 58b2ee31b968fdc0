// The memory a store is made of: the arena of a pass in memory mode, the
// budget the self-sizing arenas of a run share, and the page-level helpers
// every block of the store (hash table, memory arena, swap mapping) uses.
//
// A memory arena is one of three kinds:
//   - fixed, fresh: BufferSize KB plus an overhead, taken zero-filled with
//     calloc (fresh pages, so the clearing costs nothing until touched);
//   - fixed, kept: the block of the same size that the worker's pass before
//     left in its SpareArena, taken as it is, with that pass's bytes;
//   - self-sizing (BufferSize "auto"): anonymous address space reserved up
//     front, as much as the machine's memory, whose pages are only taken
//     when touched. It grows within the reservation, counting each growth
//     against the MemoryBudget; under an address-space limit it reserves
//     only what it holds and grows its mapping, which may move.
// Whatever the kind, LEAFs are reached by offset from the block's start,
// and the first LEAF lies at the first 64-byte boundary past that start.
//
// None of this prints or fails a pass: a refusal is returned, and the
// caller asks its MemoryRefusalHook whether to try again.
#ifndef QUILLFINCH_STORE_MEMORY_ARENA_H
#define QUILLFINCH_STORE_MEMORY_ARENA_H

#include <atomic>
#include <cstdint>

#include "common/status.h"

// Arena sizes: BufferSize KB plus a fixed overhead.
constexpr uint64_t kMemoryArenaOverhead = 79;
// The smallest BufferSize in KB; a self-sizing arena starts at it.
constexpr int32_t kMinBufferSizeKb = 1023;
// Blocks are carved from their first multiple of this above their start.
constexpr uint64_t kPlacementAlignment = 64;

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

// A fixed memory arena kept from one pass for the next pass of the same
// worker, so that its pages are not given back and cleared again; owned by
// the caller, who frees it with ReleaseSpareArena. A pass that takes it
// writes every field of a LEAF that it reads before it reads it, so stale
// bytes of the pass before are never seen.
struct SpareArena {
  uint8_t* block;  // null while there is none
  uint64_t size;
};

// What a memory-mode store holds beside the arena's bytes themselves.
struct MemoryArena {
  uint64_t reserved;     // address space reserved for a self-sizing arena
  uint8_t* reservation;  // its start (self-sizing), or null
  uint64_t budget_taken;  // bytes of the budget this arena holds
  MemoryBudget* budget;   // may be null: growth is not counted
  SpareArena* spare;      // where a fixed arena goes at release; may be null
};

// The caller's answer to a refusal; kMemoryRefused without a hook.
MemoryAnswer AskAfterRefusal(const MemoryRefusalHook* refusal);

// Bytes from block to the first multiple of kPlacementAlignment above it:
// 1 to kPlacementAlignment.
uint64_t PlacementGap(const uint8_t* block);

// Advises large pages for the whole pages of block's size bytes; changes
// nothing where the system offers none.
void AdviseLargePages(uint8_t* block, uint64_t size);

// The length of a mapping of size bytes: whole pages.
uint64_t MappedLength(uint64_t size);

// The bytes of a fixed arena of BufferSize buffer_size_kb.
uint64_t FixedArenaSize(int32_t buffer_size_kb, uint64_t overhead);

// The BufferSize of a fixed arena of the size a self-sizing one reached.
int32_t ReachedBufferSizeKb(uint64_t arena_size, uint64_t overhead);

// Takes a memory arena of size bytes, of the kind self_sizing and
// arena->spare give; *block receives its start. kStatusAllocationDenied
// when the memory (or for a self-sizing arena the budget) is refused and
// the hook does not answer kMemoryTryAgain.
Status TakeMemoryArena(MemoryArena* arena, uint64_t size, bool self_sizing,
                       const MemoryRefusalHook* refusal, uint8_t** block);

// Grows a self-sizing arena from `from` to `to` bytes: the budget must hold
// the growth and, beyond the address space reserved, the mapping must grow
// (*block may move; a page-aligned mapping keeps the placement gap). False,
// with *refusal set and nothing taken, when it cannot.
bool GrowMemoryArena(MemoryArena* arena, uint64_t from, uint64_t to, uint8_t** block,
                     Status* refusal);

// Gives back what TakeMemoryArena and GrowMemoryArena took for the block of
// size bytes: a reservation is unmapped, a fixed block goes to the spare
// arena if it is empty and is freed otherwise, and the budget gets back all
// it gave. block may be null (nothing was taken).
void ReleaseMemoryArena(MemoryArena* arena, uint8_t* block, uint64_t size);

// Frees a spare arena's block, if it holds one.
void ReleaseSpareArena(SpareArena* spare);

#endif
