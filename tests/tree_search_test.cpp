// Tests of the search (store/tree_search.h): the attempt count and the path
// it leaves for the insertion, the saturating stored count, and a path as
// deep as the tree stack holds.
#include <gtest/gtest.h>

#include "store/tree_search.h"

#include "store_fixture.h"

namespace {

// ---- Search and the attempt count --------------------------------------

TEST(SearchTest, AttemptCountAndPathFollowEveryComparison) {
  // In each row attempts is one less than the number of keys compared. For {30, 50, 70} the third
  // key splits the root into [50] over [30] and [70]; probe 60 is above 50 and below 70, so two
  // comparisons give 1, and the path ends at the first child of the second LEAF, depth 2.
  const struct {
    const char* label;
    std::vector<uint64_t> keys;  // stored first, in this order
    uint64_t probe;
    bool found;            // counted; otherwise missing
    // Checked only for a missing phrase, as is child_field; a found one goes on to the next case
    // before either is compared.
    uint32_t depth;        // path left for the insertion
    uint64_t child_field;  // of the path's top entry
    uint64_t attempts;     // net change by the search
  } cases[] = {
      {"one key, equal", {50}, 50, true, 0, 0, 0},
      {"one key, below", {50}, 10, false, 1, kFirstChild, 0},
      {"one key, above", {50}, 90, false, 1, kSecondChild, 0},
      {"two keys, below key 1", {30, 70}, 10, false, 1, kFirstChild, 0},
      {"two keys, equal key 1", {30, 70}, 30, true, 0, 0, 0},
      {"two keys, between", {30, 70}, 50, false, 1, kSecondChild, 1},
      {"two keys, equal key 2", {30, 70}, 70, true, 0, 0, 1},
      {"two keys, above key 2", {30, 70}, 90, false, 1, kThirdChild, 1},
      {"two levels, below the right LEAF", {30, 50, 70}, 60, false, 2, kFirstChild, 1},
      {"two levels, equal the right LEAF", {30, 50, 70}, 70, true, 0, 0, 1},
      {"last character decides, 0 before 9", {0x19}, 0x10, false, 1, kFirstChild, 0},
      {"last character decides, 9 before A", {0x19}, 0x1A, false, 1, kSecondChild, 0},
  };
  TestStore t;
  uint32_t slot = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A slot of its own gives each case an empty tree, although all cases share one store and its
    // figures.
    slot++;
    for (uint64_t key : c.keys) t.Store(key, slot);
    Record probe = MakeRecord(c.probe);
    // Taken after the keys are stored, so that the differences below cover the probe alone.
    const uint64_t attempts_before = t.stats.attempt_count;
    const uint32_t distinct_before = t.stats.distinct_count;
    uint32_t depth = 0;
    const SearchOutcome outcome = SearchTree(&t.store, probe.data(), t.Root(slot), &t.stats, &depth);
    ASSERT_EQ(c.found ? kPhraseCounted : kPhraseMissing, outcome);
    const bool found = outcome == kPhraseCounted;
    EXPECT_EQ(c.attempts, t.stats.attempt_count - attempts_before);
    EXPECT_EQ(distinct_before, t.stats.distinct_count);
    if (found) {
      TreeCheck check = CheckTree(t, slot);
      // A stored count is 0 after the first occurrence, so the search that finds the phrase again
      // has itself raised it to 1.
      EXPECT_EQ(1u, StoredCount(check, c.probe));
      continue;
    }
    // This has to end the test on a mismatch: with a depth of 0, depth - 1 below would wrap round
    // and index far outside the stack.
    ASSERT_EQ(c.depth, depth);
    EXPECT_EQ(t.Root(slot), t.store.stack.search[0].leaf);
    EXPECT_EQ(c.child_field, t.store.stack.search[depth - 1].child_field);
    // Uses the path the search has just left in the store's stack, so no other search may come
    // between the two.
    ASSERT_TRUE(InsertPhrase(&t.store, probe.data(), slot, depth, &t.stats));
    EXPECT_EQ(c.attempts, t.stats.attempt_count - attempts_before) << "insertion changed it";
    EXPECT_EQ(distinct_before + 1, t.stats.distinct_count);
    TreeCheck check = CheckTree(t, slot);
    EXPECT_EQ(c.keys.size() + 1, check.counts.size());
  }
}

TEST(SearchTest, StoredCountSaturatesAtTheLimit) {
  TestStore t;
  const uint32_t slot = 12;
  t.Store(10, slot);
  t.Store(20, slot);
  const uint64_t root = t.Root(slot);
  for (uint32_t field : {kKeySlot1, CountLeaf::kKeySlot2}) {
    SCOPED_TRACE(field);
    t.SetCount(root, field, kCountLimit - 1);
    const uint64_t number = field == kKeySlot1 ? 10 : 20;
    t.Store(number, slot);
    EXPECT_EQ(kCountLimit, t.Count(root, field));
    t.Store(number, slot);
    EXPECT_EQ(kCountLimit, t.Count(root, field));
  }
  EXPECT_EQ(2u, t.stats.distinct_count);
  EXPECT_EQ((std::vector<std::string>{CountedLine("9,999,999", 10), CountedLine("9,999,999", 20)}),
            ShakeSlot(&t, slot));
}

// The search path holds 12,288 LEAFs; one more and the search fails.
TEST(TreeStackTest, SearchPathOfTheStackSizeFitsAndOneMoreFails) {
  const struct {
    uint32_t chain_length;
    bool fits;
  } cases[] = {{kSearchStackEntries, true}, {kSearchStackEntries + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain_length);
    TestStore t(kChainBufferSizeKb);
    std::vector<uint64_t> chain = BuildChain(&t, c.chain_length);
    Record probe = MakeRecord(c.chain_length + 5);  // after every key: the whole chain is walked
    uint32_t depth = 0;
    const SearchOutcome outcome = SearchTree(&t.store, probe.data(), chain[0], &t.stats, &depth);
    if (c.fits) {
      ASSERT_EQ(kPhraseMissing, outcome);
      EXPECT_EQ(c.chain_length, depth);
      EXPECT_EQ(chain.back(), t.store.stack.search[depth - 1].leaf);
      EXPECT_EQ(kSecondChild, t.store.stack.search[depth - 1].child_field);
      EXPECT_EQ(kStatusOk, t.store.failure.code);
    } else {
      // A full stack has its own outcome, so that it cannot pass for a missing phrase with a path
      // ready for insertion.
      ASSERT_EQ(kSearchFailed, outcome);
      EXPECT_EQ(kStatusSearchStackFull, t.store.failure.code);
    }
  }
}

}  // namespace
