/*
 * Turns runs of overlapping 48-byte windows into slot indexes and picks out the windows whose slot
 * falls to a given pass. The batch routes build a word per byte position, then a term per
 * position, then chain twelve terms per window; HashPhrase reaches the same slot from finished hex
 * text. HashAndSelectWindows does both jobs, while SelectWindowsOfPass works on slots already
 * computed, as a wave's members do with those of its feed. Vector and plain code must agree bit
 * for bit, so a change to the chain, the fold or the pass test belongs in both. Intermediate
 * values live in the caller's HashScratch, so concurrent calls need one each.
 */
#include "extract/block_hash.h"

#include <cstring>

#include "extract/block_window.h"
#include "extract/hex_vector.h"

static inline uint32_t RotateLeft5(uint32_t value) { return (value << 5) | (value >> 27); }

// The fold changes only the low 16 bits, so the pass, bits 19 to 23 of the slot, comes straight
// from the chained hash. For example, 0x12345678 folds to 0x1234444C and is masked to slot
// 0x34444C, which is pass 6.
static inline uint32_t FinishHash(uint32_t hash) { return (hash ^ (hash >> 16)) & kSlotMask; }

static inline uint32_t ReadWord(const uint8_t* text) {
  uint32_t word;
  memcpy(&word, text, 4);  // characters in memory order: first is the low byte
  return word;
}

// Reads exactly 96 bytes and needs no NUL after them. The products wrap modulo 2^32, which the
// vector path matches by keeping the low half of each product.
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
// the scratch
// group terms, and each window then chains twelve of them; consecutive
// windows are independent, which lets the compiler hash many side by side.
void HashWindows(const uint8_t* bytes, size_t window_count, uint32_t* slots, HashScratch* scratch) {
  uint32_t* pair_words = scratch->pair_words;
  uint32_t* group_terms = scratch->group_terms;
  // Each further window adds one byte to the 48 of the first. One window gives 48 positions, 47
  // pair words and 45 terms, and its twelfth group reads term 44, the last one made.
  const size_t positions = window_count + BB - 1;
  for (size_t p = 0; p + 1 < positions; p++) {
    // Puts the earlier byte's characters in the low half, so the word equals what ReadWord loads
    // from the hex text: bytes 4F A1 give the word of "4FA1".
    pair_words[p] = static_cast<uint32_t>(kHexPairs[bytes[p]]) |
                    (static_cast<uint32_t>(kHexPairs[bytes[p + 1]]) << 16);
  }
  for (size_t p = 0; p + 3 < positions; p++) {
    // Entry p + 2 holds the characters of the third and fourth bytes, which HashPhrase reads as b.
    group_terms[p] = RotateLeft5(pair_words[p]) ^ pair_words[p + 2];
  }
  for (size_t k = 0; k < window_count; k++) {
    uint32_t hash = kHashBasis;
    for (size_t group = 0; group < kPhraseLength / 8; group++) {
      // Groups lie four bytes apart, so window k takes terms k, k + 4 and so on up to k + 44.
      hash = (hash ^ group_terms[k + 4 * group]) * kHashMultiplier;
    }
    slots[k] = FinishHash(hash);
  }
}

size_t SelectPassWindows(const uint32_t* slots, size_t window_count, uint32_t pass_index,
                         uint32_t* selected) {
  size_t count = 0;
  for (size_t k = 0; k < window_count; k++) {
    // Writes the index unconditionally and advances only on a match, which avoids a branch; a
    // later window overwrites a rejected one. Because of this, selected can be written even when
    // nothing matches, and should have room for window_count entries.
    selected[count] = static_cast<uint32_t>(k);
    count += PassOfSlot(slots[k]) == pass_index;
  }
  return count;
}

#if QUILLFINCH_VECTOR_PATHS

// The same steps as HashWindows and SelectPassWindows, eight windows at a
// time in vector registers; the ends that do not fill a vector go the
// plain way.
__attribute__((target("avx2"))) static size_t HashAndSelectAvx2(const uint8_t* bytes,
                                                                size_t window_count,
                                                                uint32_t pass_index,
                                                                uint32_t* slots,
                                                                uint32_t* selected,
                                                                HashScratch* scratch) {
  uint32_t* pair_words = scratch->pair_words;
  uint32_t* group_terms = scratch->group_terms;
  const size_t positions = window_count + BB - 1;
  const size_t words = positions - 1;  // pair_words entries needed
  size_t p = 0;
  // The second load starts one byte later and ends at byte p + 16. Bounding by words, one less
  // than positions, keeps that byte inside the input.
  for (; p + 16 <= words; p += 16) {
    __m128i first_low, first_high, next_low, next_high;
    HexPairsOf16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p)), &first_low, &first_high);
    HexPairsOf16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + 1)), &next_low, &next_high);
    __m128i* out = reinterpret_cast<__m128i*>(pair_words + p);
    // Interleaving the 16-bit pairs of byte p and byte p + 1 yields the same 32-bit words as the
    // plain loop below, four per store and in position order.
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(first_low, next_low));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(first_low, next_low));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(first_high, next_high));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(first_high, next_high));
  }
  for (; p < words; p++) {
    pair_words[p] = static_cast<uint32_t>(kHexPairs[bytes[p]]) |
                    (static_cast<uint32_t>(kHexPairs[bytes[p + 1]]) << 16);
  }
  const size_t terms = positions - 3;
  // The load for b reaches pair word p + 9, which is at most words - 1 because terms is two less
  // than words.
  for (p = 0; p + 8 <= terms; p += 8) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pair_words + p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pair_words + p + 2));
    __m256i rotated = _mm256_or_si256(_mm256_slli_epi32(a, 5), _mm256_srli_epi32(a, 27));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(group_terms + p), _mm256_xor_si256(rotated, b));
  }
  for (; p < terms; p++) group_terms[p] = RotateLeft5(pair_words[p]) ^ pair_words[p + 2];

  const __m256i basis = _mm256_set1_epi32(static_cast<int>(kHashBasis));
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(kHashMultiplier));
  const __m256i slot_mask = _mm256_set1_epi32(static_cast<int>(kSlotMask));
  const __m256i pass = _mm256_set1_epi32(static_cast<int>(pass_index));
  size_t count = 0;
  size_t k = 0;
  // Four chains of eight windows side by side, so that the multiplications
  // of one chain run while the others wait for theirs.
  constexpr size_t kLanes = 8;
  constexpr size_t kChains = 4;
  static_assert(kLanes * kChains <= 32, "one bit per window of a step");
  for (; k + kLanes * kChains <= window_count; k += kLanes * kChains) {
    __m256i hash[kChains];
    for (size_t c = 0; c < kChains; c++) hash[c] = basis;
    for (size_t group = 0; group < kPhraseLength / 8; group++) {
      for (size_t c = 0; c < kChains; c++) {
        // One load gives the same group's term for eight neighbouring windows, since neighbouring
        // windows start one byte apart.
        __m256i term = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(group_terms + k + c * kLanes + 4 * group));
        hash[c] = _mm256_mullo_epi32(_mm256_xor_si256(hash[c], term), multiplier);
      }
    }
    uint32_t bits = 0;
    for (size_t c = 0; c < kChains; c++) {
      __m256i slot =
          _mm256_and_si256(_mm256_xor_si256(hash[c], _mm256_srli_epi32(hash[c], 16)), slot_mask);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + k + c * kLanes), slot);
      __m256i in_pass = _mm256_cmpeq_epi32(_mm256_srli_epi32(slot, kPassShift), pass);
      // Each lane of the comparison is all ones or all zeros, so its sign bit is the answer. Chain
      // c fills bits 8c to 8c + 7, which makes bit n stand for window k + n.
      bits |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(in_pass))) << (c * kLanes);
    }
    // Takes the lowest set bit first and then clears it, so selected stays in window order. With k
    // = 32 and bits 2 and 7 set, it gets 34 and then 39.
    while (bits != 0) {
      selected[count++] = static_cast<uint32_t>(k + static_cast<size_t>(__builtin_ctz(bits)));
      bits &= bits - 1;
    }
  }
  // Up to 31 windows remain here; a full batch of 4096 leaves none.
  for (; k < window_count; k++) {
    uint32_t hash = kHashBasis;
    for (size_t group = 0; group < kPhraseLength / 8; group++) {
      hash = (hash ^ group_terms[k + 4 * group]) * kHashMultiplier;
    }
    slots[k] = FinishHash(hash);
    if (PassOfSlot(slots[k]) == pass_index) selected[count++] = static_cast<uint32_t>(k);
  }
  return count;
}

static bool ProcessorHasAvx2() {
  // Asked once and then remembered. The check must come before any call of the AVX2 routines,
  // whose instructions a processor without them cannot execute.
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
}

// The pass test, eight slots at a time; the end that does not fill a
// vector goes the plain way.
__attribute__((target("avx2"))) static size_t SelectPassWindowsAvx2(const uint32_t* slots,
                                                                    size_t window_count,
                                                                    uint32_t pass_index,
                                                                    uint32_t* selected) {
  constexpr size_t kLanes = 8;
  const __m256i pass = _mm256_set1_epi32(static_cast<int>(pass_index));
  size_t count = 0;
  size_t k = 0;
  for (; k + kLanes <= window_count; k += kLanes) {
    __m256i slot = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + k));
    __m256i in_pass = _mm256_cmpeq_epi32(_mm256_srli_epi32(slot, kPassShift), pass);
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(in_pass)));
    // Same walk from the lowest bit as in HashAndSelectAvx2, which keeps the indexes ascending,
    // the order in which StoreBatch needs the windows.
    while (bits != 0) {
      selected[count++] = static_cast<uint32_t>(k + static_cast<size_t>(__builtin_ctz(bits)));
      bits &= bits - 1;
    }
  }
  for (; k < window_count; k++) {
    if (PassOfSlot(slots[k]) == pass_index) selected[count++] = static_cast<uint32_t>(k);
  }
  return count;
}

size_t SelectWindowsOfPass(const uint32_t* slots, size_t window_count, uint32_t pass_index,
                           uint32_t* selected) {
  if (ProcessorHasAvx2()) return SelectPassWindowsAvx2(slots, window_count, pass_index, selected);
  return SelectPassWindows(slots, window_count, pass_index, selected);
}

#else

size_t SelectWindowsOfPass(const uint32_t* slots, size_t window_count, uint32_t pass_index,
                           uint32_t* selected) {
  return SelectPassWindows(slots, window_count, pass_index, selected);
}

#endif

size_t HashAndSelectWindows(const uint8_t* bytes, size_t window_count, uint32_t pass_index,
                            uint32_t* slots, uint32_t* selected, HashScratch* scratch) {
#if QUILLFINCH_VECTOR_PATHS
  if (ProcessorHasAvx2()) return HashAndSelectAvx2(bytes, window_count, pass_index, slots, selected, scratch);
#endif
  // Selection reads the slots just written, so hashing has to come first.
  HashWindows(bytes, window_count, slots, scratch);
  return SelectPassWindows(slots, window_count, pass_index, selected);
}
