#include "extract/block_window.h"

#include <cstring>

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

void FormPhraseRecord(const uint8_t* block, uint8_t* record) {
  for (int i = 0; i < BB; i++) memcpy(record + 2 * i, &kHexPairs[block[i]], 2);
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
