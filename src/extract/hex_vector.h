// The hex pairs of sixteen bytes at once, for the vector paths of the window
// and the hash: each byte's nibbles are looked up as digits with one shuffle
// each and interleaved high nibble first. Only for code that has checked the
// processor for SSSE3 (or a later set that includes it).
#ifndef QUILLFINCH_EXTRACT_HEX_VECTOR_H
#define QUILLFINCH_EXTRACT_HEX_VECTOR_H

// The vector paths are built on x86-64 unless the build turns them off
// (QUILLFINCH_SIMD off), and even then each is taken only where the processor
// has its instructions.
#if defined(__x86_64__) && defined(QUILLFINCH_SIMD)
#define QUILLFINCH_VECTOR_PATHS 1
#else
#define QUILLFINCH_VECTOR_PATHS 0
#endif

#if QUILLFINCH_VECTOR_PATHS
#include <immintrin.h>

// The text of bytes 0-7 in *low and of bytes 8-15 in *high, each byte as one
// 16-bit word of two characters.
__attribute__((target("ssse3"))) inline void HexPairsOf16(__m128i bytes, __m128i* low,
                                                          __m128i* high) {
  const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
                                       'C', 'D', 'E', 'F');
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i high_chars = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
  __m128i low_chars = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
  *low = _mm_unpacklo_epi8(high_chars, low_chars);
  *high = _mm_unpackhi_epi8(high_chars, low_chars);
}
#endif

#endif
