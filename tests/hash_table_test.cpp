// Tests of the hash table (store/hash_table.h): the table's placement in
// its block, its zero fill, and the caller's answers when its memory is
// refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/hash_table.h"

#include "store_fixture.h"

namespace {

TEST(HashTableTest, TableIsAlignedZeroFilledAndFreed) {
  uint8_t* block = nullptr;
  uint64_t* table = nullptr;
  ASSERT_EQ(kStatusOk, TakeHashTable(nullptr, &block, &table).code);
  ASSERT_NE(nullptr, block);
  const uint8_t* slots = reinterpret_cast<const uint8_t*>(table);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(slots) % kPlacementAlignment);
  EXPECT_GE(slots - block, 1);
  EXPECT_LE(slots - block, static_cast<ptrdiff_t>(kPlacementAlignment));
  EXPECT_LE(slots + kHashTableBytes, block + kHashBlockBytes) << "the last slot is in the block";
  EXPECT_TRUE(std::all_of(table, table + kHashTableSlots, [](uint64_t slot) { return slot == 0; }));
  FreeHashTable(&block, &table);
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(nullptr, table);
}

// The caller's answer for the test: it lifts the address-space limit before
// it says "try again", as a caller does that was given memory back.
struct LimitAnswer {
  MemoryAnswer answer;
  AddressSpaceLimit* limit;
  uint32_t asked;
};

MemoryAnswer AnswerAndLift(void* context) {
  LimitAnswer* answer = static_cast<LimitAnswer*>(context);
  answer->asked++;
  if (answer->asked > 1) return kMemoryRefused;  // the memory is given back once
  if (answer->answer == kMemoryTryAgain) answer->limit->Restore();
  return answer->answer;
}

// Under an address-space limit that leaves no room for the table, the
// block is refused and the caller is asked once: only "try again" (with
// the memory now there) gives a table.
TEST(HashTableTest, RefusedTableAsksTheCallerAndTriesAgainOnlyWhenTold) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
  constexpr uint32_t kNoHook = 3;  // not a MemoryAnswer: no hook at all
  const struct {
    const char* label;
    uint32_t answer;
    StatusCode code;
    uint32_t asked;
  } cases[] = {
      {"no hook", kNoHook, kStatusAllocationDenied, 0},
      {"the refusal stands", kMemoryRefused, kStatusAllocationDenied, 1},
      {"the pass gives up", kMemoryGiveUp, kStatusAllocationDenied, 1},
      {"memory given back", kMemoryTryAgain, kStatusOk, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t mapped = MappedBytes();
    ASSERT_GT(mapped, 0u);
    AddressSpaceLimit limit(mapped + kHashBlockBytes / 2);
    ASSERT_TRUE(limit.ok());
    LimitAnswer answer = {static_cast<MemoryAnswer>(c.answer), &limit, 0};
    const MemoryRefusalHook hook = {AnswerAndLift, &answer};
    uint8_t* block = nullptr;
    uint64_t* table = nullptr;
    const Status status = TakeHashTable(c.answer == kNoHook ? nullptr : &hook, &block, &table);
    limit.Restore();
    EXPECT_EQ(c.code, status.code);
    EXPECT_EQ(c.asked, answer.asked);
    EXPECT_EQ(c.code == kStatusOk, table != nullptr);
    FreeHashTable(&block, &table);
  }
}

}  // namespace
