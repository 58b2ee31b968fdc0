// The memory arena's kinds and the budget (see memory_arena.h): taking a
// block of each kind, growing a self-sizing one within the budget and the
// address space, and giving everything back.
#include "store/memory_arena.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

MemoryAnswer AskAfterRefusal(const MemoryRefusalHook* refusal) {
  if (refusal == nullptr || refusal->answer == nullptr) return kMemoryRefused;
  return refusal->answer(refusal->context);
}

uint64_t PlacementGap(const uint8_t* block) {
  return kPlacementAlignment - reinterpret_cast<uintptr_t>(block) % kPlacementAlignment;
}

// Large pages cut the page faults of filling a block and the address
// translation misses of reaching LEAFs at random.
void AdviseLargePages(uint8_t* block, uint64_t size) {
  const uintptr_t kPage = 4096;
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kPage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Advice over all of an arena's mapping keeps it one piece, which a growing
// mapping must be.
uint64_t MappedLength(uint64_t size) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

uint64_t FixedArenaSize(int32_t buffer_size_kb, uint64_t overhead) {
  return static_cast<uint64_t>(buffer_size_kb) * 1024 + overhead;
}

int32_t ReachedBufferSizeKb(uint64_t arena_size, uint64_t overhead) {
  uint64_t kb = (arena_size - overhead) / 1024;
  return kb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kb);
}

// Whether the process has an address-space limit (ulimit -v): a self-sizing
// memory arena then maps only what it holds, so that the passes that run
// at once share what the limit leaves.
static bool AddressSpaceLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Takes bytes from one count of the budget; false, taking nothing, when it
// holds fewer.
static bool TakeFromCount(std::atomic<uint64_t>* count, uint64_t bytes) {
  uint64_t available = count->load();
  do {
    if (available < bytes) return false;
  } while (!count->compare_exchange_weak(available, available - bytes));
  return true;
}

// Takes bytes from both counts of the arena's budget (none: always true);
// false, taking nothing, when either holds fewer.
static bool TakeFromBudget(MemoryArena* arena, uint64_t bytes) {
  MemoryBudget* budget = arena->budget;
  if (budget == nullptr) return true;
  if (!TakeFromCount(&budget->available, bytes)) return false;
  if (budget->address_space.load() != kNoAddressSpaceLimit &&
      !TakeFromCount(&budget->address_space, bytes)) {
    budget->available.fetch_add(bytes);
    return false;
  }
  arena->budget_taken += bytes;
  return true;
}

// Gives bytes the arena took back to both counts of its budget.
static void GiveBackToBudget(MemoryArena* arena, uint64_t bytes) {
  MemoryBudget* budget = arena->budget;
  if (budget == nullptr || bytes == 0) return;
  budget->available.fetch_add(bytes);
  if (budget->address_space.load() != kNoAddressSpaceLimit) budget->address_space.fetch_add(bytes);
  arena->budget_taken -= bytes;
}

// The status of an arena the memory was refused for.
static Status Denied() { return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr); }

// A fixed arena: the spare block if it has the size, else a fresh one.
static Status TakeFixedArena(MemoryArena* arena, uint64_t size, const MemoryRefusalHook* refusal,
                             uint8_t** block) {
  SpareArena* spare = arena->spare;
  if (spare != nullptr && spare->block != nullptr && spare->size == size) {
    *block = spare->block;
    spare->block = nullptr;
    return OkStatus();
  }
  if (spare != nullptr) ReleaseSpareArena(spare);
  uint8_t* fresh = nullptr;
  for (;;) {
    fresh = size <= SIZE_MAX ? static_cast<uint8_t*>(calloc(1, size)) : nullptr;
    if (fresh != nullptr) break;
    if (size > SIZE_MAX || AskAfterRefusal(refusal) != kMemoryTryAgain) return Denied();
  }
  AdviseLargePages(fresh, size);
  *block = fresh;
  return OkStatus();
}

// A self-sizing arena: address space for as much as the machine's memory,
// or under a limit for the starting size only; pages are taken only when a
// LEAF first touches them.
static Status TakeSelfSizingArena(MemoryArena* arena, uint64_t size,
                                  const MemoryRefusalHook* refusal, uint8_t** block) {
  uint64_t largest = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                     static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (largest < size || AddressSpaceLimited()) largest = size;
  void* map = MAP_FAILED;
  uint64_t reservation = largest;
  for (;;) {
    for (reservation = largest; reservation >= size; reservation /= 2) {
      map = mmap(nullptr, reservation, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (map != MAP_FAILED) break;
    }
    if (map != MAP_FAILED && TakeFromBudget(arena, size)) break;
    if (map != MAP_FAILED) munmap(map, reservation);
    map = MAP_FAILED;
    if (AskAfterRefusal(refusal) != kMemoryTryAgain) return Denied();
  }
  arena->reservation = static_cast<uint8_t*>(map);
  arena->reserved = reservation;
  AdviseLargePages(arena->reservation, MappedLength(reservation));
  *block = arena->reservation;
  return OkStatus();
}

Status TakeMemoryArena(MemoryArena* arena, uint64_t size, bool self_sizing,
                       const MemoryRefusalHook* refusal, uint8_t** block) {
  if (!self_sizing) return TakeFixedArena(arena, size, refusal, block);
  return TakeSelfSizingArena(arena, size, refusal, block);
}

bool GrowMemoryArena(MemoryArena* arena, uint64_t from, uint64_t to, uint8_t** block,
                     Status* refusal) {
  uint64_t growth = to - from;
  if (!TakeFromBudget(arena, growth)) {
    *refusal = MakeStatus(kStatusArenaExhausted, nullptr, ENOMEM, "no more memory available");
    return false;
  }
  if (to > arena->reserved) {
    void* moved = to <= SIZE_MAX ? mremap(arena->reservation, arena->reserved, to, MREMAP_MAYMOVE)
                                 : MAP_FAILED;
    if (moved == MAP_FAILED) {
      GiveBackToBudget(arena, growth);
      *refusal = MakeStatus(kStatusArenaExhausted, nullptr, ENOMEM, "no more address space");
      return false;
    }
    arena->reservation = static_cast<uint8_t*>(moved);
    arena->reserved = to;
    *block = arena->reservation;
    AdviseLargePages(arena->reservation, MappedLength(to));
  }
  return true;
}

void ReleaseMemoryArena(MemoryArena* arena, uint8_t* block, uint64_t size) {
  if (arena->reservation != nullptr) {
    munmap(arena->reservation, arena->reserved);
  } else if (block != nullptr && arena->spare != nullptr && arena->spare->block == nullptr) {
    arena->spare->block = block;
    arena->spare->size = size;
  } else {
    free(block);
  }
  arena->reservation = nullptr;
  GiveBackToBudget(arena, arena->budget_taken);
}

void ReleaseSpareArena(SpareArena* spare) {
  free(spare->block);
  spare->block = nullptr;
  spare->size = 0;
}
