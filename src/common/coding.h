// Little-endian coding of the fixed-width numbers inside LEAFs, the swap
// file and the run files of a map: one encode/decode pair, byte by byte, so
// the layout is the same on every processor and no field needs to be
// aligned; and the varints of the run files' records.
#ifndef QUILLFINCH_COMMON_CODING_H
#define QUILLFINCH_COMMON_CODING_H

#include <cstddef>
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

// The most bytes a varint of a 64-bit value takes.
constexpr size_t kMaxVarintBytes = 10;

// Writes value at `at` as a varint: seven bits a byte, lowest first, the
// high bit set on every byte but the last. Returns the bytes written (1 to
// kMaxVarintBytes); `at` must have room for kMaxVarintBytes.
inline size_t EncodeVarint(uint8_t* at, uint64_t value) {
  size_t length = 0;
  while (value >= 0x80) {
    at[length++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  at[length++] = static_cast<uint8_t>(value);
  return length;
}

// Reads a varint from the bytes [*at, end) into *value and moves *at past
// it. False, with *at unchanged, when the bytes end inside the varint or it
// runs past kMaxVarintBytes or past 64 bits.
inline bool DecodeVarint(const uint8_t** at, const uint8_t* end, uint64_t* value) {
  uint64_t result = 0;
  const uint8_t* p = *at;
  for (unsigned shift = 0; shift < 64 && p < end; shift += 7) {
    uint8_t byte = *p++;
    if (shift == 63 && byte > 1) return false;
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      *at = p;
      return true;
    }
  }
  return false;
}

#endif
