// Tests of the LEAF layout (store/leaf_format.h): the offsets and sizes of
// its fields, which are the swap file's bytes, and the helpers that read
// and write a field of a LEAF at hand, byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "store/leaf_format.h"

namespace {

TEST(LeafFormatTest, FieldsLieWhereTheSwapFileHasThem) {
  const struct {
    const char* field;
    uint32_t value, expected;
  } cases[] = {
      {"first child", kFirstChild, 0},
      {"second child", kSecondChild, 8},
      {"third child", kThirdChild, 16},
      {"first key slot", kKeySlot1, 24},
      {"second key slot", CountLeaf::kKeySlot2, 125},
      {"count inside a key slot", kKeyCountField, 97},
      {"count size", kCountFieldSize, 4},
      {"bytes of a new LEAF", CountLeaf::kFreshLeafBytes, 126},
      {"LEAF size", CountLeaf::kLeafSize, 226},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.value) << c.field;
  EXPECT_EQ(CountLeaf::kLeafSize, sizeof(LEAF) - (FilesLeaf::kLeafSize - CountLeaf::kLeafSize));
  EXPECT_EQ(9999999u, kCountLimit);
}

// A child offset is 8 bytes, lowest first, and setting one leaves every
// other byte of the LEAF as it was.
TEST(LeafFormatTest, ChildOffsetsAreLittleEndianInTheirOwnBytes) {
  constexpr uint8_t kUntouched = 0xEE;
  const uint64_t child = UINT64_C(0x0807060504030201);
  for (uint32_t field : {kFirstChild, kSecondChild, kThirdChild}) {
    SCOPED_TRACE(field);
    LEAF leaf;
    memset(leaf, kUntouched, CountLeaf::kLeafSize);
    SetChildOffset(leaf, field, child);
    for (uint32_t at = 0; at < CountLeaf::kLeafSize; at++) {
      const bool inside = at >= field && at < field + kChildFieldSize;
      EXPECT_EQ(inside ? at - field + 1 : kUntouched, leaf[at]) << "byte " << at;
    }
    EXPECT_EQ(child, ChildOffset(leaf, field));
  }
}

// A key's count is 4 bytes, lowest first, after the text and its NUL; a key
// slot is empty when its first byte is 0, whatever the rest holds.
TEST(LeafFormatTest, KeyCountAndEmptyMarkAreReadFromTheirBytes) {
  for (uint32_t key_field : {kKeySlot1, CountLeaf::kKeySlot2}) {
    SCOPED_TRACE(key_field);
    LEAF leaf = {};
    EXPECT_TRUE(KeySlotEmpty(leaf, key_field));
    memset(leaf + key_field + 1, 'A', kPhraseLength - 1);
    EXPECT_TRUE(KeySlotEmpty(leaf, key_field)) << "only the first byte marks it";
    leaf[key_field] = 'A';
    EXPECT_FALSE(KeySlotEmpty(leaf, key_field));
    const uint8_t count[kCountFieldSize] = {0x7F, 0x96, 0x98, 0x00};  // 9,999,999
    memcpy(leaf + key_field + kKeyCountField, count, kCountFieldSize);
    EXPECT_EQ(kCountLimit, KeyCount(leaf, key_field));
  }
}

}  // namespace
