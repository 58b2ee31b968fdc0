// The hash table of a pass (see hash_table.h): taking and freeing its block.
#include "store/hash_table.h"

#include <cerrno>
#include <cstdlib>

// calloc hands out zero-filled memory, and for blocks of this size it maps
// fresh pages, so the clearing costs nothing until a page is touched.
Status TakeHashTable(const MemoryRefusalHook* refusal, uint8_t** block, uint64_t** table) {
  for (;;) {
    *block = static_cast<uint8_t*>(calloc(1, kHashBlockBytes));
    if (*block != nullptr) break;
    if (AskAfterRefusal(refusal) != kMemoryTryAgain) {
      return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
    }
  }
  *table = reinterpret_cast<uint64_t*>(*block + PlacementGap(*block));
  AdviseLargePages(*block, kHashBlockBytes);
  return OkStatus();
}

void FreeHashTable(uint8_t** block, uint64_t** table) {
  free(*block);
  *block = nullptr;
  *table = nullptr;
}
