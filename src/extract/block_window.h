// The building-block window: the 48 bytes that end at the current byte of an
// input file, written as a phrase of 96 upper-case hexadecimal characters,
// two per byte, high nibble first, oldest byte first. The phrase record has
// the layout of a key slot: the text, a NUL and a zero count field; a run
// that counts files per block follows it with the file's ordinal and a
// files field of 1, which the reader writes once per file.
#ifndef QUILLFINCH_EXTRACT_BLOCK_WINDOW_H
#define QUILLFINCH_EXTRACT_BLOCK_WINDOW_H

#include <array>
#include <cstdint>

constexpr int BB = 48;                                  // bytes per building block
constexpr int kPhraseLength = 2 * BB;                   // hex characters of a phrase
constexpr int kPhraseCountField = kPhraseLength + 1;    // after the NUL
constexpr int kPhraseCountRecordSize = kPhraseCountField + 4;       // 101 bytes
constexpr int kPhraseFilesRecordSize = kPhraseCountRecordSize + 8;  // 109 bytes

// The file ordinal a phrase record carries from a file's second or later
// listing, whose phrases were all counted for the file at its first: they
// add no file. Ordinals of first listings count from 1.
constexpr uint32_t kRepeatedListing = 0;

// The two characters of every byte value, "00" to "FF", as one 16-bit word
// each in memory order (high nibble's character first).
extern const std::array<uint16_t, 256> kHexPairs;

// Writes the phrase record of the BB bytes at block: 96 characters, a NUL
// and a zero count. The bytes after the count are left as they are.
void FormPhraseRecord(const uint8_t* block, uint8_t* record);

#endif
