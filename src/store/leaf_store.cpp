#include "store/leaf_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

static const uint8_t kSwapSignature[kSwapSignatureSize] = {'Q', 'U', 'I', 'L', 'L', 'F', 'I',
                                                           'N', 'C', 'H', 'I', 'S', 'H', 0x1A};

// A self-sizing arena grows by an eighth of its size, and by at least this.
constexpr uint64_t kGrowthStep = UINT64_C(64) << 20;
// The most address space a self-sizing swap file is mapped into; where less
// can be had, the reservation is halved down to the starting size, and
// below that the file is reached by positioned I/O.
constexpr uint64_t kLargestSwapReservation = UINT64_C(1) << 40;

// Asks the caller what to do about a refusal of memory.
static MemoryAnswer AskAfterRefusal(const LeafStore* store) {
  if (store->refusal == nullptr || store->refusal->answer == nullptr) return kMemoryRefused;
  return store->refusal->answer(store->refusal->context);
}

// Whether the process has an address-space limit (ulimit -v): a self-sizing
// memory arena then maps only what it holds, so that the passes that run
// at once share what the limit leaves.
static bool AddressSpaceLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void InitStore(LeafStore* store) {
  memset(static_cast<void*>(store), 0, sizeof(LeafStore));
  store->swap_descriptor = -1;
  store->failure = OkStatus();
}

// Bytes from block to the first multiple of 64 above it: 1 to 64.
static uint64_t PlacementGap(const uint8_t* block) {
  return kPlacementAlignment - reinterpret_cast<uintptr_t>(block) % kPlacementAlignment;
}

// Large pages cut the page faults of filling a block and the address
// translation misses of reaching LEAFs at random; where the system offers no
// such pages the advice changes nothing.
static void AdviseLargePages(uint8_t* block, uint64_t size) {
  const uintptr_t kPage = 4096;
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kPage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The length of a mapping of size bytes: whole pages. Advice over all of
// an arena's mapping keeps it one piece, which a growing mapping must be.
static uint64_t MappedLength(uint64_t size) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

static void ReportAllocation(const ReportSink* sink, ReportKind kind, uint64_t bytes) {
  ReportEvent event = {};
  event.kind = kind;
  event.value = bytes;
  Report(sink, event);
}

// calloc hands out zero-filled memory, and for blocks of this size it maps
// fresh pages, so the clearing costs nothing until a page is touched.
Status SetUpHashTable(LeafStore* store, const ReportSink* sink) {
  ReportAllocation(sink, kReportHashAllocating, kHashBlockBytes);
  for (;;) {
    store->table_block = static_cast<uint8_t*>(calloc(1, kHashBlockBytes));
    if (store->table_block != nullptr) break;
    if (AskAfterRefusal(store) != kMemoryTryAgain) {
      return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
    }
  }
  store->table = reinterpret_cast<uint64_t*>(store->table_block + PlacementGap(store->table_block));
  AdviseLargePages(store->table_block, kHashBlockBytes);
  ReportAllocation(sink, kReportAllocated, 0);
  return OkStatus();
}

static uint64_t FixedArenaSize(int32_t buffer_size_kb, uint64_t overhead) {
  return static_cast<uint64_t>(buffer_size_kb) * 1024 + overhead;
}

static void PlaceArena(LeafStore* store, uint8_t* base, uint64_t size, uint64_t start) {
  store->arena_base = base;
  store->arena_size = size;
  store->arena_start = start;
  store->next_free = start;
  store->arena_end = size;
}

// The BufferSize of a fixed arena of the size a self-sizing one reached.
static int32_t ReachedBufferSizeKb(uint64_t arena_size, uint64_t overhead) {
  uint64_t kb = (arena_size - overhead) / 1024;
  return kb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kb);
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

static bool TakeFromBudget(LeafStore* store, uint64_t bytes) {
  MemoryBudget* budget = store->budget;
  if (budget == nullptr) return true;
  if (!TakeFromCount(&budget->available, bytes)) return false;
  if (budget->address_space.load() != kNoAddressSpaceLimit &&
      !TakeFromCount(&budget->address_space, bytes)) {
    budget->available.fetch_add(bytes);
    return false;
  }
  store->budget_taken += bytes;
  return true;
}

static void GiveBackToBudget(LeafStore* store, uint64_t bytes) {
  MemoryBudget* budget = store->budget;
  if (budget == nullptr || bytes == 0) return;
  budget->available.fetch_add(bytes);
  if (budget->address_space.load() != kNoAddressSpaceLimit) budget->address_space.fetch_add(bytes);
  store->budget_taken -= bytes;
}

static Status SetUpMemoryArena(LeafStore* store, const ReportSink* sink) {
  uint64_t size = FixedArenaSize(store->buffer_size_kb, kMemoryArenaOverhead);
  ReportAllocation(sink, kReportMemoryAllocating, size);
  if (!store->self_sizing) {
    SpareArena* spare = store->spare;
    uint8_t* block = nullptr;
    if (spare != nullptr && spare->block != nullptr && spare->size == size) {
      block = spare->block;
      spare->block = nullptr;
    } else {
      if (spare != nullptr) ReleaseSpareArena(spare);
      for (;;) {
        block = size <= SIZE_MAX ? static_cast<uint8_t*>(calloc(1, size)) : nullptr;
        if (block != nullptr) break;
        if (size > SIZE_MAX || AskAfterRefusal(store) != kMemoryTryAgain) {
          return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
        }
      }
      AdviseLargePages(block, size);
    }
    PlaceArena(store, block, size, PlacementGap(block));
    ReportAllocation(sink, kReportAllocated, 0);
    return OkStatus();
  }
  // Address space for as much as the machine's memory, or under a limit
  // for the starting size only; pages are taken only when a LEAF first
  // touches them.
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
    if (map != MAP_FAILED && TakeFromBudget(store, size)) break;
    if (map != MAP_FAILED) munmap(map, reservation);
    map = MAP_FAILED;
    if (AskAfterRefusal(store) != kMemoryTryAgain) {
      return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
    }
  }
  store->reservation = static_cast<uint8_t*>(map);
  store->reserved = reservation;
  AdviseLargePages(store->reservation, MappedLength(reservation));
  PlaceArena(store, store->reservation, size, PlacementGap(store->reservation));
  ReportAllocation(sink, kReportAllocated, 0);
  return OkStatus();
}

static bool SameFile(int first, int second) {
  struct stat first_status, second_status;
  return fstat(first, &first_status) == 0 && fstat(second, &second_status) == 0 &&
         first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

void ReleaseSwapLock(SwapLock* lock) {
  if (lock->descriptor >= 0) close(lock->descriptor);
  lock->descriptor = -1;
}

Status TakeSwapLock(SwapLock* lock) {
  int descriptor = open(kSwapFileName, O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return OkStatus();  // no file, so no run holds it
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    close(descriptor);
    return MakeStatus(kStatusSwapInUse, kSwapFileName, EWOULDBLOCK, nullptr);
  }
  ReleaseSwapLock(lock);
  lock->descriptor = descriptor;
  return OkStatus();
}

// Opens the swap file for this pass, creating it if it is missing, and makes
// sure the run holds the lock on the file now at that name.
static Status OpenSwapFile(SwapLock* lock, int* opened) {
  std::unique_lock<std::mutex> hold;
  if (lock != nullptr) hold = std::unique_lock<std::mutex>(lock->opening);
  int descriptor = open(kSwapFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return MakeStatus(kStatusSwapCannotCreate, kSwapFileName, errno, nullptr);
  *opened = descriptor;
  if (lock == nullptr || (lock->descriptor >= 0 && SameFile(descriptor, lock->descriptor))) {
    return OkStatus();
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    return MakeStatus(kStatusSwapInUse, kSwapFileName, EWOULDBLOCK, nullptr);
  }
  ReleaseSwapLock(lock);
  lock->descriptor = dup(descriptor);
  return OkStatus();
}

static Status SwapFailure(StatusCode code) {
  return MakeStatus(code, kSwapFileName, errno, "unknown error");
}

// Extends the swap file from `from` to `to` bytes and reserves its blocks.
// What was reserved before the disk filled up is given back, so that a file
// too large for the disk does not leave the disk full.
static Status ExtendSwapFile(int descriptor, uint64_t from, uint64_t to) {
  errno = 0;
  if (ftruncate(descriptor, static_cast<off_t>(to)) != 0) return SwapFailure(kStatusSwapCannotWrite);
  int reserved = posix_fallocate(descriptor, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (reserved != 0) {
    if (ftruncate(descriptor, static_cast<off_t>(from)) != 0) reserved = errno;
    errno = reserved;
    return SwapFailure(kStatusSwapCannotWrite);
  }
  return OkStatus();
}

// The file is emptied, sized and allocated, which leaves it all zero bytes,
// then signed. The pass reaches its LEAFs through a shared mapping where
// the address space allows, so every LEAF written lands in the file, and
// through positioned reads and writes where it does not.
static Status SetUpSwapArena(LeafStore* store, SwapLock* lock, const ReportSink* sink) {
  Status opened = OpenSwapFile(lock, &store->swap_descriptor);
  if (!IsOk(opened)) return opened;
  int descriptor = store->swap_descriptor;
  uint64_t size = FixedArenaSize(store->buffer_size_kb, kSwapSignatureSize);
  ReportAllocation(sink, kReportSwapAllocating, size);
  errno = 0;
  if (ftruncate(descriptor, 0) != 0) return SwapFailure(kStatusSwapCannotWrite);
  Status extended = ExtendSwapFile(descriptor, 0, size);
  if (!IsOk(extended)) return extended;
  if (pwrite(descriptor, kSwapSignature, kSwapSignatureSize, 0) !=
      static_cast<ssize_t>(kSwapSignatureSize)) {
    return SwapFailure(kStatusSwapCannotWrite);
  }
  uint8_t* base = nullptr;
  if (!store->self_sizing) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (map != MAP_FAILED) base = static_cast<uint8_t*>(map);
  } else {
    for (uint64_t reservation = kLargestSwapReservation; reservation >= size; reservation /= 2) {
      void* map = mmap(nullptr, reservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
      if (map == MAP_FAILED) continue;
      void* file = mmap(map, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, descriptor, 0);
      if (file == MAP_FAILED) {
        munmap(map, reservation);
        break;
      }
      store->reservation = static_cast<uint8_t*>(map);
      store->reserved = reservation;
      base = store->reservation;
      break;
    }
  }
  PlaceArena(store, base, size, 0);
  store->next_free = kSwapSignatureSize;
  ReportAllocation(sink, kReportAllocated, 0);
  return OkStatus();
}

Status SetUpArena(LeafStore* store, const StoreConfig* config, const ReportSink* sink) {
  store->mode = config->mode;
  store->self_sizing = config->self_sizing;
  store->buffer_size_kb = config->self_sizing ? kMinBufferSizeKb : config->buffer_size_kb;
  store->budget = config->budget;
  store->spare = config->spare;
  store->refusal = config->refusal;
  if (config->mode == kMemoryMode) return SetUpMemoryArena(store, sink);
  return SetUpSwapArena(store, config->swap_lock, sink);
}

static bool FailStore(const LeafStore* store, Status status) {
  if (IsOk(store->failure)) store->failure = status;
  return false;
}

// Grows a self-sizing memory arena to size bytes: the budget must hold the
// growth and, beyond the address space reserved, the mapping must grow (it
// may move; LEAFs are reached by offset, and a page-aligned mapping keeps
// the arena's placement gap). False with *refusal set when it cannot.
static bool GrowMemoryArena(LeafStore* store, uint64_t size, Status* refusal) {
  uint64_t growth = size - store->arena_size;
  if (!TakeFromBudget(store, growth)) {
    *refusal = MakeStatus(kStatusArenaExhausted, nullptr, ENOMEM, "no more memory available");
    return false;
  }
  if (size > store->reserved) {
    void* moved = size <= SIZE_MAX ? mremap(store->reservation, store->reserved, size, MREMAP_MAYMOVE)
                                   : MAP_FAILED;
    if (moved == MAP_FAILED) {
      GiveBackToBudget(store, growth);
      *refusal = MakeStatus(kStatusArenaExhausted, nullptr, ENOMEM, "no more address space");
      return false;
    }
    store->reservation = static_cast<uint8_t*>(moved);
    store->reserved = size;
    store->arena_base = store->reservation;
    AdviseLargePages(store->reservation, MappedLength(size));
  }
  return true;
}

// Grows a self-sizing swap file to size bytes. False with *refusal set when
// the disk (or the file-size limit) does not hold it; false with the
// store's failure set when the grown file cannot be mapped. A file that
// outgrows its reservation is reached by positioned I/O from then on: its
// mapping is shared, so every LEAF written so far is in the file.
static bool GrowSwapFile(LeafStore* store, uint64_t size, Status* refusal) {
  Status extended = ExtendSwapFile(store->swap_descriptor, store->arena_size, size);
  if (!IsOk(extended)) {
    *refusal = MakeStatus(kStatusArenaExhausted, kSwapFileName, extended.error, extended.detail);
    return false;
  }
  if (store->reservation == nullptr) return true;
  if (size > store->reserved) {
    errno = 0;
    if (munmap(store->reservation, store->reserved) != 0) {
      return FailStore(store, SwapFailure(kStatusSwapCannotMap));
    }
    store->reservation = nullptr;
    store->reserved = 0;
    store->arena_base = nullptr;
    return true;
  }
  // Only the pages beyond the mapping are mapped: mapping the file anew
  // from its start would drop the pages already reached, and the pass
  // would fault every one of them in again.
  const uint64_t mapped = MappedLength(store->arena_size);
  if (MappedLength(size) <= mapped) return true;
  if (mmap(store->reservation + mapped, size - mapped, PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_FIXED, store->swap_descriptor, static_cast<off_t>(mapped)) == MAP_FAILED) {
    return FailStore(store, SwapFailure(kStatusSwapCannotMap));
  }
  return true;
}

// Grows the arena by step bytes; false as the routines above are.
static bool GrowArenaBy(LeafStore* store, uint64_t step, Status* refusal) {
  uint64_t size = store->arena_size + step;
  bool grown = store->mode == kMemoryMode ? GrowMemoryArena(store, size, refusal)
                                          : GrowSwapFile(store, size, refusal);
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
    MemoryAnswer answer = AskAfterRefusal(store);
    if (answer == kMemoryTryAgain) {
      grown = GrowArenaBy(store, step, &refusal);
      continue;
    }
    if (answer == kMemoryGiveUp) return FailStore(store, refusal);
    // The refusal stands: smaller steps, each half the one before, as long
    // as one still makes room for a LEAF.
    for (uint64_t smaller = step / 2; !grown && smaller > kLeafSize; smaller /= 2) {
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

const uint8_t* ReadLeafFromFile(const LeafStore* store, uint64_t offset) {
  ssize_t got = pread(store->swap_descriptor, store->file_leaf, kLeafSize, static_cast<off_t>(offset));
  if (got != static_cast<ssize_t>(kLeafSize)) {
    FailStore(store, MakeStatus(kStatusSwapCannotRead, kSwapFileName, got < 0 ? errno : 0,
                                "file is shorter than its arena"));
    memset(store->file_leaf, 0, kLeafSize);
  }
  return store->file_leaf;
}

void WriteToFile(const LeafStore* store, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  ssize_t put = pwrite(store->swap_descriptor, bytes, length, static_cast<off_t>(offset));
  if (put != static_cast<ssize_t>(length)) {
    FailStore(store, MakeStatus(kStatusSwapCannotWrite, kSwapFileName, put < 0 ? errno : 0,
                                "short write"));
  }
}

void ReleaseSpareArena(SpareArena* spare) {
  free(spare->block);
  spare->block = nullptr;
  spare->size = 0;
}

Status ReleaseStore(LeafStore* store) {
  Status status = OkStatus();
  free(store->table_block);
  store->table_block = nullptr;
  store->table = nullptr;
  if (store->mode == kMemoryMode) {
    if (store->reservation != nullptr) {
      munmap(store->reservation, store->reserved);
    } else if (store->arena_base != nullptr && store->spare != nullptr &&
               store->spare->block == nullptr) {
      store->spare->block = store->arena_base;
      store->spare->size = store->arena_size;
    } else {
      free(store->arena_base);
    }
    GiveBackToBudget(store, store->budget_taken);
  } else if (store->swap_descriptor >= 0) {
    if (store->reservation != nullptr) {
      if (munmap(store->reservation, store->reserved) != 0) status = SwapFailure(kStatusSwapCannotWrite);
    } else if (store->arena_base != nullptr) {
      if (munmap(store->arena_base, store->arena_size) != 0) status = SwapFailure(kStatusSwapCannotWrite);
    }
    if (store->self_sizing && IsOk(status)) {
      // A self-sizing swap file is left at the size a run with the advised
      // BufferSize would leave.
      uint64_t need_kb = ArenaNeedKb(UsedLength(store));
      if (need_kb < static_cast<uint64_t>(kMinBufferSizeKb)) need_kb = kMinBufferSizeKb;
      uint64_t size = need_kb * 1024 + kSwapSignatureSize;
      if (size < store->arena_size && ftruncate(store->swap_descriptor, static_cast<off_t>(size)) != 0) {
        status = SwapFailure(kStatusSwapCannotWrite);
      }
    }
    if (close(store->swap_descriptor) != 0 && IsOk(status)) status = SwapFailure(kStatusSwapCannotWrite);
    store->swap_descriptor = -1;
  }
  store->arena_base = nullptr;
  store->reservation = nullptr;
  return status;
}

bool NewRootLeaf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats) {
  if (!RoomForLeaf(store)) return false;
  uint64_t offset = TakeLeaf(store);
  WriteSlot(store, slot, offset);
  // Written as a new LEAF: an arena kept from an earlier pass is not cleared.
  LEAF leaf = {};
  memcpy(leaf + kKeySlot1, record, kPhraseLength);
  WriteBytes(store, offset, leaf, kFreshLeafBytes);
  stats->distinct_count++;
  return true;
}
