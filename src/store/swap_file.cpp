// The swap file (see swap_file.h): its lock, opening, extending, mapping
// and positioned I/O.
#include "store/swap_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/memory_arena.h"

static const uint8_t kSwapSignature[kSwapSignatureSize] = {'Q', 'U', 'I', 'L', 'L', 'F', 'I',
                                                           'N', 'C', 'H', 'I', 'S', 'H', 0x1A};
static const uint8_t kFilesSwapSignature[kSwapSignatureSize] = {
    'Q', 'U', 'I', 'L', 'L', 'F', 'I', 'N', 'C', 'H', 'I', 'S', 'F', 0x1A};

// The most address space a self-sizing swap file is mapped into; where less
// can be had, the reservation is halved down to the starting size, and
// below that the file is reached by positioned I/O.
constexpr uint64_t kLargestSwapReservation = UINT64_C(1) << 40;

// A failure of the swap file, with the errno of the call that failed.
static Status SwapFailure(StatusCode code, const char* path) {
  return MakeStatus(code, path, errno, "unknown error");
}

// Keeps status in *failure unless it already holds a failure; false.
static bool KeepFailure(Status* failure, Status status) {
  if (IsOk(*failure)) *failure = status;
  return false;
}

// Whether two descriptors are of the same file.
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
  const char* path = lock->path.c_str();
  int descriptor = open(path, O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return OkStatus();  // no file, so no run holds it
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    close(descriptor);
    return MakeStatus(kStatusSwapInUse, path, EWOULDBLOCK, nullptr);
  }
  ReleaseSwapLock(lock);
  lock->descriptor = descriptor;
  return OkStatus();
}

Status OpenSwapFile(SwapFile* swap, SwapLock* lock) {
  std::unique_lock<std::mutex> hold;
  if (lock != nullptr) hold = std::unique_lock<std::mutex>(lock->opening);
  swap->path = lock != nullptr ? lock->path.c_str() : kSwapFileName;
  int descriptor = open(swap->path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return MakeStatus(kStatusSwapCannotCreate, swap->path, errno, nullptr);
  swap->descriptor = descriptor;
  if (lock == nullptr || (lock->descriptor >= 0 && SameFile(descriptor, lock->descriptor))) {
    return OkStatus();
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    return MakeStatus(kStatusSwapInUse, swap->path, EWOULDBLOCK, nullptr);
  }
  ReleaseSwapLock(lock);
  lock->descriptor = dup(descriptor);
  return OkStatus();
}

// Extends the swap file from `from` to `to` bytes and reserves its blocks.
// What was reserved before the disk filled up is given back, so that a file
// too large for the disk does not leave the disk full.
static Status ExtendSwapFile(int descriptor, const char* path, uint64_t from, uint64_t to) {
  errno = 0;
  if (ftruncate(descriptor, static_cast<off_t>(to)) != 0) return SwapFailure(kStatusSwapCannotWrite, path);
  int reserved = posix_fallocate(descriptor, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (reserved != 0) {
    if (ftruncate(descriptor, static_cast<off_t>(from)) != 0) reserved = errno;
    errno = reserved;
    return SwapFailure(kStatusSwapCannotWrite, path);
  }
  return OkStatus();
}

// Maps the first size bytes of the file into a reservation of address space
// as large as can be had, from kLargestSwapReservation down to size; null
// when none can be had or the file cannot be mapped into it.
static uint8_t* MapIntoReservation(SwapFile* swap, uint64_t size) {
  for (uint64_t reservation = kLargestSwapReservation; reservation >= size; reservation /= 2) {
    void* map = mmap(nullptr, reservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (map == MAP_FAILED) continue;
    void* file = mmap(map, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, swap->descriptor, 0);
    if (file == MAP_FAILED) {
      munmap(map, reservation);
      return nullptr;
    }
    swap->reservation = static_cast<uint8_t*>(map);
    swap->reserved = reservation;
    return swap->reservation;
  }
  return nullptr;
}

Status PrepareSwapFile(SwapFile* swap, uint64_t size, bool self_sizing, uint8_t** base) {
  const int descriptor = swap->descriptor;
  errno = 0;
  if (ftruncate(descriptor, 0) != 0) return SwapFailure(kStatusSwapCannotWrite, swap->path);
  Status extended = ExtendSwapFile(descriptor, swap->path, 0, size);
  if (!IsOk(extended)) return extended;
  const uint8_t* signature =
      swap->leaf_size == FilesLeaf::kLeafSize ? kFilesSwapSignature : kSwapSignature;
  if (pwrite(descriptor, signature, kSwapSignatureSize, 0) !=
      static_cast<ssize_t>(kSwapSignatureSize)) {
    return SwapFailure(kStatusSwapCannotWrite, swap->path);
  }
  *base = nullptr;
  if (self_sizing) {
    *base = MapIntoReservation(swap, size);
  } else {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (map != MAP_FAILED) *base = static_cast<uint8_t*>(map);
  }
  return OkStatus();
}

// A file that outgrows its reservation is left unmapped: its mapping is
// shared, so every LEAF written so far is in the file.
bool GrowSwapFile(SwapFile* swap, uint64_t from, uint64_t to, uint8_t** base, Status* refusal,
                  Status* failure) {
  Status extended = ExtendSwapFile(swap->descriptor, swap->path, from, to);
  if (!IsOk(extended)) {
    *refusal = MakeStatus(kStatusArenaExhausted, swap->path, extended.error, extended.detail);
    return false;
  }
  if (swap->reservation == nullptr) return true;
  if (to > swap->reserved) {
    errno = 0;
    if (munmap(swap->reservation, swap->reserved) != 0) {
      return KeepFailure(failure, SwapFailure(kStatusSwapCannotMap, swap->path));
    }
    swap->reservation = nullptr;
    swap->reserved = 0;
    *base = nullptr;
    return true;
  }
  // Only the pages beyond the mapping are mapped: mapping the file anew
  // from its start would drop the pages already reached, and the pass
  // would fault every one of them in again.
  const uint64_t mapped = MappedLength(from);
  if (MappedLength(to) <= mapped) return true;
  if (mmap(swap->reservation + mapped, to - mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
           swap->descriptor, static_cast<off_t>(mapped)) == MAP_FAILED) {
    return KeepFailure(failure, SwapFailure(kStatusSwapCannotMap, swap->path));
  }
  return true;
}

Status CloseSwapFile(SwapFile* swap, uint8_t* base, uint64_t size, uint64_t trim_to) {
  Status status = OkStatus();
  if (swap->reservation != nullptr) {
    if (munmap(swap->reservation, swap->reserved) != 0) status = SwapFailure(kStatusSwapCannotWrite, swap->path);
  } else if (base != nullptr) {
    if (munmap(base, size) != 0) status = SwapFailure(kStatusSwapCannotWrite, swap->path);
  }
  swap->reservation = nullptr;
  if (trim_to != 0 && IsOk(status) && trim_to < size &&
      ftruncate(swap->descriptor, static_cast<off_t>(trim_to)) != 0) {
    status = SwapFailure(kStatusSwapCannotWrite, swap->path);
  }
  if (close(swap->descriptor) != 0 && IsOk(status)) status = SwapFailure(kStatusSwapCannotWrite, swap->path);
  swap->descriptor = -1;
  return status;
}

const uint8_t* ReadLeafFromFile(const SwapFile* swap, uint64_t offset, Status* failure) {
  ssize_t got = pread(swap->descriptor, swap->file_leaf, swap->leaf_size, static_cast<off_t>(offset));
  if (got != static_cast<ssize_t>(swap->leaf_size)) {
    KeepFailure(failure, MakeStatus(kStatusSwapCannotRead, swap->path, got < 0 ? errno : 0,
                                    "file is shorter than its arena"));
    memset(swap->file_leaf, 0, sizeof swap->file_leaf);
  }
  return swap->file_leaf;
}

void WriteToFile(const SwapFile* swap, uint64_t offset, const uint8_t* bytes, uint32_t length,
                 Status* failure) {
  ssize_t put = pwrite(swap->descriptor, bytes, length, static_cast<off_t>(offset));
  if (put != static_cast<ssize_t>(length)) {
    KeepFailure(failure, MakeStatus(kStatusSwapCannotWrite, swap->path, put < 0 ? errno : 0,
                                    "short write"));
  }
}
