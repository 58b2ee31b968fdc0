// The block hash and the pass partition. Every phrase is hashed to a 24-bit
// slot index of the hash table; the top five bits of the slot index name the
// one pass of 32 that stores the phrase, and every other pass drops it.
#ifndef QUILLFINCH_EXTRACT_BLOCK_HASH_H
#define QUILLFINCH_EXTRACT_BLOCK_HASH_H

#include <cstddef>
#include <cstdint>

#include "extract/block_window.h"

constexpr uint32_t kHashBasis = 0x811C9DC5u;
constexpr uint32_t kHashMultiplier = 0xAD3E7u;
constexpr uint32_t kSlotMask = 0xFFFFFFu;        // 16,777,216 slots
constexpr uint32_t kPassShift = 19;              // slot >> 19 is the pass
constexpr uint32_t kPassCount = 32;
constexpr uint32_t kSlotsPerPass = (kSlotMask + 1) / kPassCount;

// The slot index of a phrase, from its 96 characters read in twelve groups of
// two little-endian 32-bit words.
uint32_t HashPhrase(const uint8_t* text);

inline uint32_t PassOfSlot(uint32_t slot) { return slot >> kPassShift; }

// Most windows HashWindows takes at once.
constexpr size_t kHashBatch = 4096;

// Working space of the batch hash, one per pass: the hex pairs of every byte
// position of a batch and the group terms made from them.
struct HashScratch {
  uint32_t pair_words[kHashBatch + BB];
  uint32_t group_terms[kHashBatch + BB];
};

// The slot indexes of window_count (at most kHashBatch) consecutive windows,
// straight from the raw bytes: bytes holds window_count + BB - 1 bytes and
// window k starts at bytes[k]. Gives exactly what HashPhrase gives for the
// phrases of those windows.
void HashWindows(const uint8_t* bytes, size_t window_count, uint32_t* slots, HashScratch* scratch);

// HashWindows and SelectPassWindows in one step, on the fastest path the
// processor offers (vector instructions where it has them); the results are
// those of the two plain routines.
size_t HashAndSelectWindows(const uint8_t* bytes, size_t window_count, uint32_t pass_index,
                            uint32_t* slots, uint32_t* selected, HashScratch* scratch);

// The pass test over hashed windows: writes the indexes of the windows whose
// slot belongs to pass_index to selected, in order, and returns their number.
size_t SelectPassWindows(const uint32_t* slots, size_t window_count, uint32_t pass_index,
                         uint32_t* selected);

// SelectPassWindows on the fastest path the processor offers; the same
// result.
size_t SelectWindowsOfPass(const uint32_t* slots, size_t window_count, uint32_t pass_index,
                           uint32_t* selected);

#endif
