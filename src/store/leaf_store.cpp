#include "store/leaf_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "run/number_format.h"
#include "run/run_failure.h"

static const char kAllocationDenied[] = "\nQuillfinch: Needed memory allocation denied!\n\n";
static const uint8_t kSwapSignature[kSwapSignatureSize] = {'Q', 'U', 'I', 'L', 'L', 'F', 'I',
                                                           'N', 'C', 'H', 'I', 'S', 'H', 0x1A};

// A swap-mode run holds an advisory lock on the swap file from its first
// pass to its end (through a descriptor of its own), so that a second run in
// the same directory cannot empty the file under this one.
static int swap_lock_descriptor = -1;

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

// calloc hands out zero-filled memory, and for blocks of this size it maps
// fresh pages, so the clearing costs nothing until a page is touched.
void SetUpHashTable(LeafStore* store) {
  NumberBuffer number;
  printf("Allocating HASH memory %s bytes ... ", FormatGrouped(number, kHashBlockBytes));
  store->table_block = static_cast<uint8_t*>(calloc(1, kHashBlockBytes));
  if (store->table_block == nullptr) FailRun(kExitFailure, "%s", kAllocationDenied);
  store->table = reinterpret_cast<uint64_t*>(store->table_block + PlacementGap(store->table_block));
  AdviseLargePages(store->table_block, kHashBlockBytes);
  printf("OK\n");
}

static void SetUpMemoryArena(LeafStore* store) {
  uint64_t size = static_cast<uint64_t>(store->buffer_size_kb) * 1024 + kMemoryArenaOverhead;
  printf("Allocating memory %luMB ... ", static_cast<unsigned long>(static_cast<uint32_t>((size >> 20) + 1)));
  uint8_t* block = size <= SIZE_MAX ? static_cast<uint8_t*>(calloc(1, size)) : nullptr;
  if (block == nullptr) FailRun(kExitFailure, "%s", kAllocationDenied);
  AdviseLargePages(block, size);
  store->arena_base = block;
  store->arena_size = size;
  store->arena_start = PlacementGap(block);
  store->next_free = store->arena_start;
  store->arena_end = size;
  printf("OK\n");
}

[[noreturn]] static void FailSwapFile(const char* action) {
  FailRun(kExitFailure, "\nQuillfinch: Failure! Can't %s file '%s': %s\n", action, kSwapFileName,
          SystemReason("unknown error"));
}

// A mapped page that the system cannot read or write (an I/O error, or the
// file cut short by someone else) arrives as SIGBUS; the run ends with a
// failure instead of a crash.
static void OnSwapFileFault(int) {
  static const char kMessage[] =
      "\nQuillfinch: Failure! Can't read or write file 'Quillfinch_64bit.swp': I/O error\n";
  ssize_t ignored = write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  _exit(kExitFailure);
}

static bool SameFile(int first, int second) {
  struct stat first_status, second_status;
  return fstat(first, &first_status) == 0 && fstat(second, &second_status) == 0 &&
         first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

// Opens the swap file for this pass, creating it if it is missing, and makes
// sure the run holds the lock on the file now at that name.
static int OpenSwapFile() {
  if (swap_lock_descriptor < 0) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSwapFileFault;
    sigaction(SIGBUS, &action, nullptr);
  }
  int descriptor = open(kSwapFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) FailRun(kExitFailure, "Quillfinch: Can't create file '%s'.\n", kSwapFileName);
  if (swap_lock_descriptor >= 0 && SameFile(descriptor, swap_lock_descriptor)) return descriptor;
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    FailRun(kExitFailure, "\nQuillfinch: Failure! Swap file '%s' is in use by another run.\n",
            kSwapFileName);
  }
  if (swap_lock_descriptor >= 0) close(swap_lock_descriptor);
  swap_lock_descriptor = dup(descriptor);
  return descriptor;
}

// The file is emptied, sized and allocated, which leaves it all zero bytes,
// then signed; the pass reaches its LEAFs through a shared mapping, so every
// LEAF written lands in the file.
static void SetUpSwapArena(LeafStore* store) {
  int swap_descriptor = OpenSwapFile();
  store->swap_descriptor = swap_descriptor;
  uint64_t size = static_cast<uint64_t>(store->buffer_size_kb) * 1024 + kSwapSignatureSize;
  NumberBuffer number;
  printf("Allocating/ZEROing %s bytes swap file ... ", FormatGrouped(number, size));
  errno = 0;
  if (ftruncate(swap_descriptor, 0) != 0 || ftruncate(swap_descriptor, static_cast<off_t>(size)) != 0) {
    FailSwapFile("write");
  }
  int reserved = posix_fallocate(swap_descriptor, 0, static_cast<off_t>(size));
  if (reserved != 0) {
    // What was reserved before the disk filled up is given back, so that a
    // BufferSize too large for the disk does not leave the disk full.
    if (ftruncate(swap_descriptor, 0) != 0) reserved = errno;
    errno = reserved;
    FailSwapFile("write");
  }
  if (pwrite(swap_descriptor, kSwapSignature, kSwapSignatureSize, 0) !=
      static_cast<ssize_t>(kSwapSignatureSize)) {
    FailSwapFile("write");
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, swap_descriptor, 0);
  if (map == MAP_FAILED) FailSwapFile("map");
  store->arena_base = static_cast<uint8_t*>(map);
  store->arena_size = size;
  store->arena_start = 0;
  store->next_free = kSwapSignatureSize;
  store->arena_end = size;
  printf("OK\n");
}

void SetUpArena(LeafStore* store, StorageMode mode, int32_t buffer_size_kb) {
  store->mode = mode;
  store->buffer_size_kb = buffer_size_kb;
  if (mode == kMemoryMode) {
    SetUpMemoryArena(store);
  } else {
    SetUpSwapArena(store);
  }
}

void ReleaseStore(LeafStore* store) {
  free(store->table_block);
  store->table_block = nullptr;
  store->table = nullptr;
  if (store->mode == kMemoryMode) {
    free(store->arena_base);
  } else {
    if (munmap(store->arena_base, store->arena_size) != 0) FailSwapFile("write");
    if (close(store->swap_descriptor) != 0) FailSwapFile("write");
    store->swap_descriptor = -1;
  }
  store->arena_base = nullptr;
}

void FailArenaFull(const LeafStore* store, const PassStats* stats) {
  ReportArenaFull(store->log, stats, store->arena_size, store->buffer_size_kb);
}

void NewRootLeaf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats) {
  if (ArenaFull(store)) FailArenaFull(store, stats);
  uint64_t offset = TakeLeaf(store);
  WriteSlot(store, slot, offset);
  memcpy(store->arena_base + offset + kKeySlot1, record, kPhraseLength);
  stats->distinct_count++;
}
