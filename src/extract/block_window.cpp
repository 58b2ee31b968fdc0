#include "extract/block_window.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static constexpr std::array<uint16_t, 256> MakeHexPairs() {
  const char* digits = "0123456789ABCDEF";
  std::array<uint16_t, 256> pairs{};
  for (unsigned value = 0; value < 256; value++) {
    pairs[value] = static_cast<uint16_t>(static_cast<unsigned char>(digits[value >> 4]) |
                                         (static_cast<unsigned char>(digits[value & 15]) << 8));
  }
  return pairs;
}

const std::array<uint16_t, 256> kHexPairs = MakeHexPairs();

static void FormPhraseTextPlain(const uint8_t* block, uint8_t* record) {
  for (int i = 0; i < BB; i++) memcpy(record + 2 * i, &kHexPairs[block[i]], 2);
}

#if defined(__x86_64__)
// Sixteen bytes at a time: their nibbles looked up as digits in one shuffle
// each, then interleaved high nibble first.
__attribute__((target("ssse3"))) static void FormPhraseTextVector(const uint8_t* block,
                                                                  uint8_t* record) {
  const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
                                       'C', 'D', 'E', 'F');
  const __m128i nibble = _mm_set1_epi8(0x0F);
  for (int i = 0; i < BB; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
}

static bool ProcessorHasSsse3() {
  static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
  return has_ssse3;
}
#endif

void FormPhraseRecord(const uint8_t* block, uint8_t* record) {
#if defined(__x86_64__)
  if (ProcessorHasSsse3()) {
    FormPhraseTextVector(block, record);
  } else {
    FormPhraseTextPlain(block, record);
  }
#else
  FormPhraseTextPlain(block, record);
#endif
  memset(record + kPhraseLength, 0, kPhraseRecordSize - kPhraseLength);
}

void ResetWindow(PhraseWindow* window) { window->fill_count = 0; }

bool ShiftByteIn(PhraseWindow* window, uint8_t byte) {
  if (window->fill_count < kPhraseLength) {
    memcpy(window->record + window->fill_count, &kHexPairs[byte], 2);
    window->fill_count += 2;
    if (window->fill_count < kPhraseLength) return false;
  } else {
    memmove(window->record, window->record + 2, kPhraseLength - 2);
    memcpy(window->record + kPhraseLength - 2, &kHexPairs[byte], 2);
  }
  memset(window->record + kPhraseLength, 0, kPhraseRecordSize - kPhraseLength);
  return true;
}
