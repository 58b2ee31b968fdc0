// The LEAF record: the one node of the B-trees of order 3 that hold the
// phrases of a pass, in memory and in the swap file alike. This header is
// the layout alone: where each field lies, how wide it is, and how a field
// is read or written inside a LEAF already at hand. Where a LEAF lives and
// how it is reached is the store's business (store/leaf_store.h).
//
// The record, packed, every number little-endian, no padding:
//
//   leaf      := first-child second-child third-child key-slot key-slot
//                                                            226 bytes
//   *-child   := offset (8 bytes)       arena offset of a LEAF; 0 for none
//   key-slot  := text (96 bytes) NUL count (4 bytes)         101 bytes
//   text      := 96 upper-case hex characters of a block; a first byte of
//                0 marks the key slot as empty
//   count     := occurrences after the first, at most kCountLimit
//
// A bottom LEAF has no children. An inner LEAF with one key has two, with
// two keys three; the third child of a one-key LEAF may hold a stale offset
// and is never followed.
#ifndef QUILLFINCH_STORE_LEAF_FORMAT_H
#define QUILLFINCH_STORE_LEAF_FORMAT_H

#include <cstdint>

#include "common/coding.h"
#include "extract/block_window.h"

constexpr uint32_t kChildFieldSize = 8;
constexpr uint32_t kFirstChild = 0;
constexpr uint32_t kSecondChild = kFirstChild + kChildFieldSize;
constexpr uint32_t kThirdChild = kSecondChild + kChildFieldSize;
constexpr uint32_t kKeySlotSize = kPhraseRecordSize;  // text, NUL, count
constexpr uint32_t kKeySlot1 = kThirdChild + kChildFieldSize;
constexpr uint32_t kKeySlot2 = kKeySlot1 + kKeySlotSize;
constexpr uint32_t kLeafSize = kKeySlot2 + kKeySlotSize;
typedef uint8_t LEAF[kLeafSize];

// Inside a key slot: the count after the text and its NUL.
constexpr uint32_t kKeyCountField = kPhraseCountField;
constexpr uint32_t kCountFieldSize = 4;
constexpr uint32_t kCountLimit = 9999999;

// A new LEAF is written from its start through the first byte of its second
// key slot: children, first key, and the empty mark of the second. The rest
// of the second slot is only read once a key is written into it whole.
constexpr uint32_t kFreshLeafBytes = kKeySlot2 + 1;

// The layout is the swap file's: it must not move.
static_assert(kKeySlot1 == 24, "three 8-byte children come first");
static_assert(kKeySlotSize == 101, "a key slot is text, NUL and a 4-byte count");
static_assert(kLeafSize == 226, "a LEAF is 226 bytes");
static_assert(kKeyCountField + kCountFieldSize == kKeySlotSize, "the count ends the key slot");

// The child offset at child_field (kFirstChild, kSecondChild, kThirdChild).
inline uint64_t ChildOffset(const uint8_t* leaf, uint32_t child_field) {
  return DecodeLittleEndian<uint64_t>(leaf + child_field);
}

// Sets the child offset at child_field.
inline void SetChildOffset(uint8_t* leaf, uint32_t child_field, uint64_t child) {
  EncodeLittleEndian<uint64_t>(leaf + child_field, child);
}

// Whether the key slot at key_field (kKeySlot1, kKeySlot2) is empty.
inline bool KeySlotEmpty(const uint8_t* leaf, uint32_t key_field) { return leaf[key_field] == 0; }

// The stored count of the key at key_field.
inline uint32_t KeyCount(const uint8_t* leaf, uint32_t key_field) {
  return DecodeLittleEndian<uint32_t>(leaf + key_field + kKeyCountField);
}

#endif
