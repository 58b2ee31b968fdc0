#include "extract/block_hash.h"

#include <cstring>

#include "extract/block_window.h"

static inline uint32_t RotateLeft5(uint32_t value) { return (value << 5) | (value >> 27); }

static inline uint32_t FinishHash(uint32_t hash) { return (hash ^ (hash >> 16)) & kSlotMask; }

static inline uint32_t ReadWord(const uint8_t* text) {
  uint32_t word;
  memcpy(&word, text, 4);  // characters in memory order: first is the low byte
  return word;
}

uint32_t HashPhrase(const uint8_t* text) {
  uint32_t hash = kHashBasis;
  for (int group = 0; group < kPhraseLength / 8; group++) {
    uint32_t a = ReadWord(text + 8 * group);
    uint32_t b = ReadWord(text + 8 * group + 4);
    hash = (hash ^ (RotateLeft5(a) ^ b)) * kHashMultiplier;
  }
  return FinishHash(hash);
}

// A group of eight phrase characters is the hex text of four input bytes, so
// the term (rotl(a, 5) ^ b) that a window's group i adds depends only on the
// four bytes at window start + 4i. It is computed once per byte position into
// group_terms, and each window then chains twelve of them; consecutive
// windows are independent, which lets the compiler hash many side by side.
static uint32_t pair_words[kHashBatch + BB];
static uint32_t group_terms[kHashBatch + BB];

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void HashWindows(const uint8_t* bytes, size_t window_count, uint32_t* slots) {
  const size_t positions = window_count + BB - 1;
  for (size_t p = 0; p + 1 < positions; p++) {
    pair_words[p] = static_cast<uint32_t>(kHexPairs[bytes[p]]) |
                    (static_cast<uint32_t>(kHexPairs[bytes[p + 1]]) << 16);
  }
  for (size_t p = 0; p + 3 < positions; p++) {
    uint32_t a = pair_words[p];
    group_terms[p] = ((a << 5) | (a >> 27)) ^ pair_words[p + 2];
  }
  for (size_t k = 0; k < window_count; k++) slots[k] = kHashBasis;
  for (size_t group = 0; group < kPhraseLength / 8; group++) {
    const uint32_t* terms = group_terms + 4 * group;
    for (size_t k = 0; k < window_count; k++) slots[k] = (slots[k] ^ terms[k]) * kHashMultiplier;
  }
  for (size_t k = 0; k < window_count; k++) {
    uint32_t hash = slots[k];
    slots[k] = (hash ^ (hash >> 16)) & kSlotMask;
  }
}
