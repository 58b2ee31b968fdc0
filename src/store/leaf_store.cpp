// The store of one pass (see leaf_store.h): its set-up, the growth of a
// self-sizing arena, and its release. The parts do the work; this file
// places the arena they give, reports each allocation, and keeps the first
// failure.
#include "store/leaf_store.h"

// A self-sizing arena grows by an eighth of its size, and by at least this.
constexpr uint64_t kGrowthStep = UINT64_C(64) << 20;

void InitStore(LeafStore* store) {
  memset(static_cast<void*>(store), 0, sizeof(LeafStore));
  store->swap.descriptor = -1;
  store->swap.path = kSwapFileName;
  store->leaf_size = CountLeaf::kLeafSize;
  store->swap.leaf_size = store->leaf_size;
  store->failure = OkStatus();
}

static void ReportAllocation(const ReportSink* sink, ReportKind kind, uint64_t bytes) {
  ReportEvent event = {};
  event.kind = kind;
  event.value = bytes;
  Report(sink, event);
}

// Keeps status as the store's failure unless it has one already; false.
static bool FailStore(const LeafStore* store, Status status) {
  if (IsOk(store->failure)) store->failure = status;
  return false;
}

Status SetUpHashTable(LeafStore* store, const ReportSink* sink) {
  ReportAllocation(sink, kReportHashAllocating, kHashBlockBytes);
  Status taken = TakeHashTable(store->refusal, &store->table_block, &store->table);
  if (!IsOk(taken)) return taken;
  ReportAllocation(sink, kReportAllocated, 0);
  return OkStatus();
}

// Places the arena of size bytes at base; the LEAFs are taken from start.
static void PlaceArena(LeafStore* store, uint8_t* base, uint64_t size, uint64_t start) {
  store->arena_base = base;
  store->arena_size = size;
  store->arena_start = start;
  store->next_free = start;
  store->arena_end = size;
}

// The first LEAF of a memory arena lies at its block's first 64-byte
// boundary.
static Status SetUpMemoryArena(LeafStore* store, const ReportSink* sink) {
  uint64_t size = FixedArenaSize(store->buffer_size_kb, kMemoryArenaOverhead);
  ReportAllocation(sink, kReportMemoryAllocating, size);
  uint8_t* block = nullptr;
  Status taken = TakeMemoryArena(&store->memory, size, store->self_sizing, store->refusal, &block);
  if (!IsOk(taken)) return taken;
  PlaceArena(store, block, size, PlacementGap(block));
  ReportAllocation(sink, kReportAllocated, 0);
  return OkStatus();
}

// The used length of a swap file counts from its start, signature and all;
// the first LEAF follows the signature.
static Status SetUpSwapArena(LeafStore* store, SwapLock* lock, const ReportSink* sink) {
  Status opened = OpenSwapFile(&store->swap, lock);
  if (!IsOk(opened)) return opened;
  uint64_t size = FixedArenaSize(store->buffer_size_kb, kSwapSignatureSize);
  ReportAllocation(sink, kReportSwapAllocating, size);
  uint8_t* base = nullptr;
  Status prepared = PrepareSwapFile(&store->swap, size, store->self_sizing, &base);
  if (!IsOk(prepared)) return prepared;
  PlaceArena(store, base, size, 0);
  store->next_free = kSwapSignatureSize;
  ReportAllocation(sink, kReportAllocated, 0);
  return OkStatus();
}

Status SetUpArena(LeafStore* store, const StoreConfig* config, const ReportSink* sink) {
  store->mode = config->mode;
  store->counts_files = config->counts_files;
  store->leaf_size = LeafSizeOf(config->counts_files);
  store->swap.leaf_size = store->leaf_size;
  store->self_sizing = config->self_sizing;
  store->buffer_size_kb = config->self_sizing ? kMinBufferSizeKb : config->buffer_size_kb;
  store->memory.budget = config->budget;
  store->memory.spare = config->spare;
  store->refusal = config->refusal;
  if (config->mode == kMemoryMode) return SetUpMemoryArena(store, sink);
  return SetUpSwapArena(store, config->swap_lock, sink);
}

// Grows the arena by step bytes. False with *refusal set when the memory,
// the address space or the disk refused it; false with the store's failure
// set when the grown arena cannot be reached.
static bool GrowArenaBy(LeafStore* store, uint64_t step, Status* refusal) {
  uint64_t size = store->arena_size + step;
  bool grown = store->mode == kMemoryMode
                   ? GrowMemoryArena(&store->memory, store->arena_size, size, &store->arena_base,
                                     refusal)
                   : GrowSwapFile(&store->swap, store->arena_size, size, &store->arena_base, refusal,
                                  &store->failure);
  if (grown) store->arena_size = size;
  return grown;
}

bool GrowArena(LeafStore* store) {
  if (!store->self_sizing) return FailStore(store, MakeStatus(kStatusArenaFull, nullptr, 0, nullptr));
  const uint64_t step = store->arena_size / 8 > kGrowthStep ? store->arena_size / 8 : kGrowthStep;
  Status refusal = OkStatus();
  bool grown = GrowArenaBy(store, step, &refusal);
  while (!grown) {
    if (!IsOk(store->failure)) return false;
    MemoryAnswer answer = AskAfterRefusal(store->refusal);
    if (answer == kMemoryTryAgain) {
      grown = GrowArenaBy(store, step, &refusal);
      continue;
    }
    if (answer == kMemoryGiveUp) return FailStore(store, refusal);
    // The refusal stands: smaller steps, each half the one before, as long
    // as one still makes room for a LEAF.
    for (uint64_t smaller = step / 2; !grown && smaller > store->leaf_size; smaller /= 2) {
      grown = GrowArenaBy(store, smaller, &refusal);
      if (!IsOk(store->failure)) return false;
    }
    if (!grown) return FailStore(store, refusal);
  }
  uint64_t size = store->arena_size;
  store->arena_end = size;
  uint64_t overhead = store->mode == kMemoryMode ? kMemoryArenaOverhead : kSwapSignatureSize;
  store->buffer_size_kb = ReachedBufferSizeKb(size, overhead);
  return !ArenaFull(store) || GrowArena(store);
}

// A self-sizing swap file is left at the size a run with the advised
// BufferSize would leave; 0 (no trimming) for a fixed one.
static uint64_t SwapTrimSize(const LeafStore* store) {
  if (!store->self_sizing) return 0;
  uint64_t need_kb = ArenaNeedKb(UsedLength(store));
  if (need_kb < static_cast<uint64_t>(kMinBufferSizeKb)) need_kb = kMinBufferSizeKb;
  return need_kb * 1024 + kSwapSignatureSize;
}

Status ReleaseStore(LeafStore* store) {
  Status status = OkStatus();
  FreeHashTable(&store->table_block, &store->table);
  if (store->mode == kMemoryMode) {
    ReleaseMemoryArena(&store->memory, store->arena_base, store->arena_size);
  } else if (store->swap.descriptor >= 0) {
    status = CloseSwapFile(&store->swap, store->arena_base, store->arena_size, SwapTrimSize(store));
  }
  store->arena_base = nullptr;
  return status;
}
