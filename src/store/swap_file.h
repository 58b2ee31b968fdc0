// The swap file: the arena of a pass in swap mode, the file
// Quillfinch_64bit.swp in the working directory. Its bytes are the 14-byte
// signature, then the LEAFs of the pass one after another from offset 14,
// then zero bytes to the end of the arena. The signature tells the width of
// the LEAFs: "QUILLFINCHISH" and 0x1A for the counted record,
// "QUILLFINCHISF" and 0x1A for the files record; each pass makes the file
// anew, so a file of the other width left in its place is never read.
//
// A run holds an advisory lock on the file from its first swap-mode pass to
// its end (SwapLock), so two runs in one folder never share it. Each pass
// opens the file anew (creating it if it is missing), empties it, sizes and
// allocates it, which leaves it all zero bytes, and signs it.
//
// The pass reaches its LEAFs through a shared mapping of the file where the
// address space allows, so every LEAF written lands in the file, and with
// positioned reads and writes on the descriptor where it does not; the
// file's bytes are the same either way. A self-sizing file (BufferSize
// "auto") is mapped into a reservation of address space and grows in
// steps, each step mapped behind the pages already mapped; a file that
// outgrows its reservation is reached by positioned I/O from then on.
//
// These routines return failures and leave them to the store to keep.
#ifndef QUILLFINCH_STORE_SWAP_FILE_H
#define QUILLFINCH_STORE_SWAP_FILE_H

#include <cstdint>
#include <mutex>
#include <string>

#include "common/status.h"
#include "store/leaf_format.h"

constexpr uint64_t kSwapSignatureSize = 14;  // "QUILLFINCHISH" (or "...ISF") and 0x1A
constexpr char kSwapFileName[] = "Quillfinch_64bit.swp";

// The swap file's advisory lock, held by a run from its first swap-mode
// pass to its end through a descriptor of its own; owned by the caller.
// Its mutex is held while a pass opens or creates the swap file, so that
// whoever removes the file at the end of an interrupted run can keep any
// pass from making it anew.
struct SwapLock {
  int descriptor = -1;  // -1 while not held
  std::mutex opening;
  std::string path = kSwapFileName;  // the swap file: in the working directory unless set
};

// What a swap-mode store holds of its file.
struct SwapFile {
  int descriptor;         // the file of this pass; -1 while not open
  const char* path;       // its name: the run's lock's, or kSwapFileName
  uint64_t reserved;      // address space reserved for a self-sizing file
  uint8_t* reservation;   // its start (self-sizing and mapped), or null
  uint32_t leaf_size;     // the width of its LEAFs, which its signature tells
  mutable LEAF file_leaf;  // positioned I/O: the LEAF read last
};

// Takes the swap lock on the swap file at lock->path, if there is one, without changing its bytes; kStatusSwapInUse when another run
// holds it.
Status TakeSwapLock(SwapLock* lock);

// Releases the swap lock of a run; its descriptor is closed.
void ReleaseSwapLock(SwapLock* lock);

// Opens the swap file for this pass into swap->descriptor, creating it if
// it is missing, and makes sure the run holds the lock (if lock is not
// null) on the file now at that name.
Status OpenSwapFile(SwapFile* swap, SwapLock* lock);

// Makes the open file an arena of size bytes, zero-filled and signed for
// LEAFs of swap->leaf_size bytes, and
// maps it: whole for a fixed arena, into a reservation for a self-sizing
// one. *base receives the mapping's start, or null where the file cannot
// be mapped and is reached by positioned I/O.
Status PrepareSwapFile(SwapFile* swap, uint64_t size, bool self_sizing, uint8_t** base);

// Grows a self-sizing file from `from` to `to` bytes. False with *refusal
// set when the disk (or the file-size limit) does not hold it; false with
// *failure set (the first failure kept) when the grown file cannot be
// mapped. *base becomes null when the file outgrows its reservation.
bool GrowSwapFile(SwapFile* swap, uint64_t from, uint64_t to, uint8_t** base, Status* refusal,
                  Status* failure);

// Unmaps the file (base and size as the store holds them), cuts it to
// trim_to bytes if that is less than size (0: not at all), and closes it.
Status CloseSwapFile(SwapFile* swap, uint8_t* base, uint64_t size, uint64_t trim_to);

// Positioned I/O, for a file without a mapping. A failure is kept in
// *failure unless it already holds one; a LEAF that cannot be read reads as
// zero bytes. The LEAF ReadLeafFromFile gives stays valid until its next call.
const uint8_t* ReadLeafFromFile(const SwapFile* swap, uint64_t offset, Status* failure);
void WriteToFile(const SwapFile* swap, uint64_t offset, const uint8_t* bytes, uint32_t length,
                 Status* failure);

#endif
