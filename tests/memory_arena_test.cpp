// Tests of the self-sizing memory arena (store/memory_arena.h): its growth
// within the memory budget and the address-space count, the caller's answers
// to a refusal, and the size of its steps.
#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.h"

namespace {

// A caller's answer to a refused store, for the tests: each refusal is
// counted; a "try again" comes with memory given back to the budget.
struct RefusalAnswers {
  MemoryAnswer answer;
  MemoryBudget* budget;
  uint64_t given_back;  // bytes added to the budget before a "try again"
  uint32_t asked;
};

MemoryAnswer AnswerFromTable(void* context) {
  RefusalAnswers* answers = static_cast<RefusalAnswers*>(context);
  answers->asked++;
  if (answers->answer == kMemoryTryAgain) {
    if (answers->asked > 1) return kMemoryRefused;  // memory is given back once
    answers->budget->available.fetch_add(answers->given_back);
  }
  return answers->answer;
}

// A self-sizing arena starts at the smallest BufferSize and grows where a
// fixed one is full, by 64 MiB while the arena is below 512 MiB, or in
// halved steps down to one LEAF where the budget does not hold that and the
// caller stands by the refusal; the BufferSize it reached is what it reports.
TEST(ArenaFullTest, SelfSizingArenaGrowsWithinTheMemoryBudget) {
  constexpr uint32_t kRoots = 5000;  // more than the 4,635 LEAFs of the starting size
  constexpr uint64_t kStartingSize = 1047631;
  constexpr uint64_t kStep = UINT64_C(64) << 20;
  constexpr uint32_t kNoHook = 3;  // not a MemoryAnswer: no hook at all
  const struct {
    const char* label;
    bool budgeted;
    uint64_t budget;  // bytes the run's arenas may take
    uint32_t answer;  // the caller's answer to a refusal, or kNoHook
    uint32_t stored;  // roots stored before the first refusal that stands
    uint64_t growth;  // bytes the arena grew by
    uint32_t asked;   // refusals the caller was asked about
  } cases[] = {
      {"no budget", false, 0, kNoHook, kRoots, kStep, 0},
      {"a budget of 1 GB", true, UINT64_C(1) << 30, kNoHook, kRoots, kStep, 0},
      {"a budget for one step", true, kStartingSize + kStep, kMemoryRefused, kRoots, kStep, 0},
      // 64 MiB down to 1 KB do not fit into the 1,000 bytes left; 512 bytes
      // make room for two LEAFs, then 256 bytes for one more, and the 232
      // bytes left hold no step that makes room for a LEAF.
      {"a budget for 1,000 bytes more", true, kStartingSize + 1000, kNoHook, 4638, 768, 0},
      {"the same, the refusal standing", true, kStartingSize + 1000, kMemoryRefused, 4638, 768, 3},
      {"a budget for less than a LEAF more", true, kStartingSize + 100, kMemoryRefused, 4635, 0, 1},
      // A caller that has the pass give up: no smaller step is tried.
      {"the pass gives up", true, kStartingSize + 1000, kMemoryGiveUp, 4635, 0, 1},
      // Memory given back: the same step again, not a smaller one.
      {"memory given back", true, kStartingSize + 1000, kMemoryTryAgain, kRoots, kStep, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryBudget budget;
    budget.available.store(c.budget);
    RefusalAnswers answers = {static_cast<MemoryAnswer>(c.answer), &budget, kStep, 0};
    const MemoryRefusalHook hook = {AnswerFromTable, &answers};
    uint64_t given_back = 0;
    {
      StoreConfig config{kMemoryMode, kMinBufferSizeKb, true, c.budgeted ? &budget : nullptr,
                         nullptr};
      if (c.answer != kNoHook) config.refusal = &hook;
      TestStore t(config);
      EXPECT_EQ((std::vector<std::string>{"hash 134217793", "allocated", "memory 1047631",
                                          "allocated"}),
                AllocationLines(t.recorder.events));
      EXPECT_EQ(kStartingSize, t.store.arena_size);
      if (c.budgeted) {
        EXPECT_EQ(c.budget - kStartingSize, budget.available.load());
      }
      uint32_t stored = 0;
      for (; stored < kRoots; stored++) {
        Record record = MakeRecord(stored);
        if (!StorePhrase(&t.store, record.data(), stored, &t.stats)) break;
      }
      given_back = answers.asked > 0 && c.answer == kMemoryTryAgain ? kStep : 0;
      EXPECT_EQ(c.stored, stored);
      EXPECT_EQ(c.asked, answers.asked);
      EXPECT_EQ(kStartingSize + c.growth, t.store.arena_size);
      EXPECT_EQ(static_cast<int32_t>((t.store.arena_size - kMemoryArenaOverhead) / 1024),
                t.store.buffer_size_kb)
          << "the BufferSize of a fixed arena of the size reached";
      EXPECT_EQ(c.stored == kRoots ? kStatusOk : kStatusArenaExhausted, t.store.failure.code);
      for (uint32_t n : {0u, 4634u, c.stored - 1}) EXPECT_EQ(int64_t(n), t.Key(t.Root(n), kKeySlot1));
      if (c.budgeted) {
        EXPECT_EQ(c.budget + given_back - t.store.arena_size, budget.available.load());
      }
    }
    if (c.budgeted) {
      EXPECT_EQ(c.budget + given_back, budget.available.load()) << "the release gives it all back";
    }
  }
}

// Under an address-space count the budget takes a growth from both counts,
// and gives back to both.
TEST(ArenaFullTest, SelfSizingArenaCountsTheAddressSpace) {
  constexpr uint64_t kStartingSize = 1047631;
  MemoryBudget budget;
  budget.available.store(UINT64_C(1) << 30);
  budget.address_space.store(kStartingSize + 5000);
  {
    TestStore t(StoreConfig{kMemoryMode, kMinBufferSizeKb, true, &budget, nullptr});
    uint32_t stored = 0;
    for (; stored < 5000; stored++) {
      Record record = MakeRecord(stored);
      if (!StorePhrase(&t.store, record.data(), stored, &t.stats)) break;
    }
    // 4,096 bytes more, then 512, then 256: 21 LEAFs more than the start.
    EXPECT_EQ(kStartingSize + 4096 + 512 + 256, t.store.arena_size);
    EXPECT_EQ(4635u + 21u, stored);
    EXPECT_EQ((UINT64_C(1) << 30) - t.store.arena_size, budget.available.load());
    EXPECT_EQ(kStartingSize + 5000 - t.store.arena_size, budget.address_space.load());
  }
  EXPECT_EQ(UINT64_C(1) << 30, budget.available.load());
  EXPECT_EQ(kStartingSize + 5000, budget.address_space.load());
}

// The normal step: 64 MiB while an eighth of the arena is less, an eighth
// of it after.
TEST(ArenaFullTest, SelfSizingArenaGrowsByAnEighthAndAtLeast64MiB) {
  constexpr uint64_t kStep = UINT64_C(64) << 20;
  TestStore t(StoreConfig{kMemoryMode, kMinBufferSizeKb, true, nullptr, nullptr});
  uint64_t expected = 1047631;
  for (int growth = 1; growth <= 12; growth++) {
    SCOPED_TRACE(growth);
    expected += std::max(expected / 8, kStep);
    t.LeaveBytes(0);
    ASSERT_TRUE(GrowArena(&t.store));
    EXPECT_EQ(expected, t.store.arena_size);
    EXPECT_EQ(t.store.arena_size, t.store.arena_end);
  }
  EXPECT_GT(expected / 8, kStep) << "both steps were taken";
}

}  // namespace
