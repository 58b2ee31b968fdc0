/*
 * Writes a window's hexadecimal text from a table of 256 pairs or, where the processor has SSSE3,
 * sixteen bytes at a time, then zeroes the record's tail. Both ways give the same characters.
 */
#include "extract/block_window.h"

#include <cstring>

#include "extract/hex_vector.h"

static constexpr std::array<uint16_t, 256> MakeHexPairs() {
  const char* digits = "0123456789ABCDEF";
  std::array<uint16_t, 256> pairs{};
  for (unsigned value = 0; value < 256; value++) {
    // Byte 0x3A gives '3' (0x33) in the low half and 'A' (0x41) in the high half, 0x4133, which a
    // little-endian processor stores as "3A".
    pairs[value] = static_cast<uint16_t>(static_cast<unsigned char>(digits[value >> 4]) |
                                         (static_cast<unsigned char>(digits[value & 15]) << 8));
  }
  return pairs;
}

const std::array<uint16_t, 256> kHexPairs = MakeHexPairs();

static void FormPhraseTextPlain(const uint8_t* block, uint8_t* record) {
  for (int i = 0; i < BB; i++) memcpy(record + 2 * i, &kHexPairs[block[i]], 2);
}

#if QUILLFINCH_VECTOR_PATHS
// Sixteen bytes at a time.
__attribute__((target("ssse3"))) static void FormPhraseTextVector(const uint8_t* block,
                                                                  uint8_t* record) {
  // BB must stay a multiple of 16: three rounds read exactly 48 bytes and write 96 characters.
  for (int i = 0; i < BB; i += 16) {
    __m128i low, high;
    HexPairsOf16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i)), &low, &high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record + 2 * i), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record + 2 * i + 16), high);
  }
}

static bool ProcessorHasSsse3() {
  static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
  return has_ssse3;
}
#endif

void FormPhraseRecord(const uint8_t* block, uint8_t* record) {
#if QUILLFINCH_VECTOR_PATHS
  if (ProcessorHasSsse3()) {
    FormPhraseTextVector(block, record);
  } else {
    FormPhraseTextPlain(block, record);
  }
#else
  FormPhraseTextPlain(block, record);
#endif
  // Five bytes: the NUL and the four of the count.
  memset(record + kPhraseLength, 0, kPhraseCountRecordSize - kPhraseLength);
}
