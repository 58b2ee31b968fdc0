// Little-endian coding of the fixed-width numbers inside LEAFs and the swap
// file: one encode/decode pair, byte by byte, so the layout is the same on
// every processor and no field needs to be aligned.
#ifndef QUILLFINCH_COMMON_CODING_H
#define QUILLFINCH_COMMON_CODING_H

#include <cstdint>

// Writes value at `at` as sizeof(T) bytes, lowest byte first.
template <typename T>
inline void EncodeLittleEndian(uint8_t* at, T value) {
  for (unsigned i = 0; i < sizeof(T); i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads sizeof(T) bytes at `at`, lowest byte first.
template <typename T>
inline T DecodeLittleEndian(const uint8_t* at) {
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); i++) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

#endif
