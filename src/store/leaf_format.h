// The LEAF record: the one node of the B-trees of order 3 that hold the
// phrases of a pass, in memory and in the swap file alike. This header is
// the layout alone: where each field lies, how wide it is, and how a field
// is read or written inside a LEAF already at hand. Where a LEAF lives and
// how it is reached is the store's business (store/leaf_store.h).
//
// A record comes in two widths, one for a whole run: the counted record of
// every run, and the files record of a run that also counts the files that
// hold each block (--files-per-block). Packed, every number little-endian,
// no padding:
//
//   leaf       := first-child second-child third-child key-slot key-slot
//                                        226 bytes (counted), 242 (files)
//   *-child    := offset (8 bytes)       arena offset of a LEAF; 0 for none
//   key-slot   := text (96 bytes) NUL count (4 bytes) [last-file files]
//                                        101 bytes (counted), 109 (files)
//   text       := 96 upper-case hex characters of a block; a first byte of
//                 0 marks the key slot as empty
//   count      := occurrences after the first, at most kCountLimit
//   last-file  := file ordinal (4 bytes) of the last input file that added
//                 to files: the place, from 1, of the file's first listing
//   files      := input files that hold the block (4 bytes), 1 to
//                 kCountLimit; a file listed twice counts once
//
// A bottom LEAF has no children. An inner LEAF with one key has two, with
// two keys three; the third child of a one-key LEAF may hold a stale offset
// and is never followed. Both widths have the same fields at the same
// offsets up to the end of the first key's count; only the second key slot
// and the LEAF's end move.
#ifndef QUILLFINCH_STORE_LEAF_FORMAT_H
#define QUILLFINCH_STORE_LEAF_FORMAT_H

#include <cstdint>

#include "common/coding.h"
#include "extract/block_window.h"

constexpr uint32_t kChildFieldSize = 8;
constexpr uint32_t kFirstChild = 0;
constexpr uint32_t kSecondChild = kFirstChild + kChildFieldSize;
constexpr uint32_t kThirdChild = kSecondChild + kChildFieldSize;
constexpr uint32_t kKeySlot1 = kThirdChild + kChildFieldSize;

// Inside a key slot: the count after the text and its NUL, then (files
// record) the last file's ordinal and the files.
constexpr uint32_t kKeyCountField = kPhraseCountField;
constexpr uint32_t kCountFieldSize = 4;
constexpr uint32_t kCountLimit = 9999999;
constexpr uint32_t kLastFileField = kPhraseCountRecordSize;
constexpr uint32_t kFilesField = kLastFileField + kCountFieldSize;
constexpr uint32_t kFilesLimit = kCountLimit;

// The layout of one width of record. Search, insertion and shaking are
// written once over it and built for both widths, so that the counted
// record's code keeps its constants.
template <uint32_t KeySlotBytes>
struct LeafLayout {
  static constexpr uint32_t kKeySlotSize = KeySlotBytes;
  static constexpr uint32_t kKeySlot2 = kKeySlot1 + KeySlotBytes;
  static constexpr uint32_t kLeafSize = kKeySlot2 + KeySlotBytes;
  // A new LEAF is written from its start through the first byte of its
  // second key slot: children, first key, and the empty mark of the second.
  // The rest of the second slot is only read once a key is written into it
  // whole.
  static constexpr uint32_t kFreshLeafBytes = kKeySlot2 + 1;
  static constexpr bool kCountsFiles = KeySlotBytes == kPhraseFilesRecordSize;
};
typedef LeafLayout<kPhraseCountRecordSize> CountLeaf;
typedef LeafLayout<kPhraseFilesRecordSize> FilesLeaf;

// A buffer that holds a LEAF of either width.
constexpr uint32_t kLargestLeafSize = FilesLeaf::kLeafSize;
typedef uint8_t LEAF[kLargestLeafSize];

// The bytes of a LEAF of the given width.
inline uint32_t LeafSizeOf(bool counts_files) {
  return counts_files ? FilesLeaf::kLeafSize : CountLeaf::kLeafSize;
}

// The layout is the swap file's: it must not move.
static_assert(kKeySlot1 == 24, "three 8-byte children come first");
static_assert(CountLeaf::kKeySlotSize == 101, "a key slot is text, NUL and a 4-byte count");
static_assert(CountLeaf::kLeafSize == 226, "a LEAF is 226 bytes");
static_assert(kKeyCountField + kCountFieldSize == CountLeaf::kKeySlotSize,
              "the count ends the counted key slot");
static_assert(kFilesField + kCountFieldSize == FilesLeaf::kKeySlotSize,
              "the files end the files key slot");
static_assert(FilesLeaf::kLeafSize == 242, "a files LEAF is 242 bytes");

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

// The files of a key slot of the files record.
inline uint32_t KeyFiles(const uint8_t* key_slot) {
  return DecodeLittleEndian<uint32_t>(key_slot + kFilesField);
}

#endif
