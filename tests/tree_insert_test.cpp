// Tests of the insertion (store/tree_insert.h): a slot's first phrase as a
// new ROOT LEAF, the splits of bottom and inner LEAFs with the counts they
// carry, and a tree of many phrases in every order staying a balanced B-tree
// of order 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cli/number_format.h"
#include "extract/block_hash.h"

#include "store_fixture.h"

namespace {

// ---- New ROOT LEAF -----------------------------------------------------

TEST(NewRootLeafTest, FirstPhraseOfASlotBecomesAOneKeyBottomLeaf) {
  TestStore t;
  // Taken before the first Store, next_free is the offset the next LEAF will get, so the test can
  // name that LEAF's place in advance.
  const uint64_t first = t.store.next_free;
  // A mask lets no index above its own value through, so this is the highest slot and tests the
  // far end of the slot range as well as a first phrase.
  t.Store(77, kSlotMask);
  ASSERT_EQ(first, t.Root(kSlotMask));
  EXPECT_EQ(first + CountLeaf::kLeafSize, t.store.next_free);
  EXPECT_EQ(1u, t.stats.distinct_count);
  EXPECT_EQ(0u, t.stats.attempt_count);
  EXPECT_EQ(0u, t.Child(first, kFirstChild));
  EXPECT_EQ(0u, t.Child(first, kSecondChild));
  EXPECT_EQ(0u, t.Child(first, kThirdChild));
  EXPECT_EQ(77, t.Key(first, kKeySlot1));
  // A count holds the meetings after the first, so a phrase stored once has count 0.
  EXPECT_EQ(0u, t.Count(first, kKeySlot1));
  EXPECT_EQ(kEmpty, t.Key(first, CountLeaf::kKeySlot2));

  // Another slot's first phrase gets the next LEAF, 226 bytes on.
  t.Store(5, 3);
  // LEAFs are handed out in order of need, not of slot: slot 3 gets the second LEAF although slot
  // kSlotMask was filled first.
  EXPECT_EQ(first + CountLeaf::kLeafSize, t.Root(3));
  EXPECT_EQ(2u, t.stats.distinct_count);
}

// ---- Insertion -----------------------------------------------------------

TEST(InsertTest, SecondPhraseJoinsTheRootInOrder) {
  TestStore t;
  t.Store(50, 1);
  t.Store(20, 1);  // smaller: (phrase, K)
  t.Store(50, 2);
  t.Store(80, 2);  // larger: (K, phrase)
  const uint64_t smaller = t.Root(1), larger = t.Root(2);
  EXPECT_EQ(20, t.Key(smaller, kKeySlot1));
  EXPECT_EQ(50, t.Key(smaller, CountLeaf::kKeySlot2));
  EXPECT_EQ(50, t.Key(larger, kKeySlot1));
  EXPECT_EQ(80, t.Key(larger, CountLeaf::kKeySlot2));
  // Putting 20 in front moves 50 from the first key slot to the second, and each key must still
  // have its own count, 0 here, in both orders of arrival.
  for (uint64_t root : {smaller, larger}) {
    EXPECT_EQ(0u, t.Count(root, kKeySlot1));
    EXPECT_EQ(0u, t.Count(root, CountLeaf::kKeySlot2));
  }
  // The two LEAFs taken are the two slots' roots; each second phrase went into the free key slot
  // of its root.
  EXPECT_EQ(t.store.arena_start + 2 * CountLeaf::kLeafSize, t.store.next_free) << "no LEAF taken";
  EXPECT_EQ(4u, t.stats.distinct_count);
}

TEST(InsertTest, ThirdDistinctPhraseSplitsTheRootAndKeysKeepTheirCounts) {
  // The first phrase is met twice and the second three times before the
  // third arrives, in each of the three places it can take.
  const struct {
    const char* label;
    uint64_t first, second, third;
  } cases[] = {
      {"newcomer largest", 10, 20, 30},
      {"newcomer in the middle", 10, 30, 20},
      {"newcomer smallest", 20, 30, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new store for each case keeps the offsets predictable and the counts free of the case
    // before.
    TestStore t;
    const uint32_t slot = 4711;
    const uint64_t old_root = t.store.next_free;
    t.Store(c.first, slot, 2);
    t.Store(c.second, slot, 3);
    t.Store(c.third, slot);
    // Expected counts are one less than the meetings: 2 give 1, 3 give 2, 1 gives 0. They are
    // keyed by phrase, since the split moves phrases to other LEAFs.
    std::map<uint64_t, uint32_t> count_of = {{c.first, 1}, {c.second, 2}, {c.third, 0}};

    // The old root stays where it is as the left half. The split takes the right LEAF first and
    // the new root after it, and the offsets expected below depend on that order.
    const uint64_t right = old_root + CountLeaf::kLeafSize, new_root = old_root + 2 * CountLeaf::kLeafSize;
    EXPECT_EQ(new_root, t.Root(slot));
    // 452 is two LEAFs of 226 bytes, so with the old root the tree now takes up three.
    EXPECT_EQ(old_root + CountLeaf::kLeafSize + 452, t.store.next_free);
    EXPECT_EQ(3u, t.stats.distinct_count);

    // Whatever the order of arrival, 10 ends on the left, 30 on the right and the middle phrase 20
    // goes up. In the second case 20 is the newcomer itself, so it reaches the new root with count
    // 0.
    EXPECT_EQ(10, t.Key(old_root, kKeySlot1));
    EXPECT_EQ(kEmpty, t.Key(old_root, CountLeaf::kKeySlot2));
    EXPECT_EQ(30, t.Key(right, kKeySlot1));
    EXPECT_EQ(kEmpty, t.Key(right, CountLeaf::kKeySlot2));
    EXPECT_EQ(20, t.Key(new_root, kKeySlot1));
    EXPECT_EQ(kEmpty, t.Key(new_root, CountLeaf::kKeySlot2));
    EXPECT_EQ(count_of[10], t.Count(old_root, kKeySlot1));
    EXPECT_EQ(count_of[30], t.Count(right, kKeySlot1));
    EXPECT_EQ(count_of[20], t.Count(new_root, kKeySlot1));

    EXPECT_EQ(old_root, t.Child(new_root, kFirstChild));
    EXPECT_EQ(right, t.Child(new_root, kSecondChild));
    EXPECT_EQ(0u, t.Child(new_root, kThirdChild));
    for (uint64_t bottom : {old_root, right}) {
      for (uint32_t field : {kFirstChild, kSecondChild, kThirdChild}) EXPECT_EQ(0u, t.Child(bottom, field));
    }
  }
}

TEST(InsertTest, CountsSurviveLaterSplits) {
  TestStore t;
  const uint32_t slot = 99;
  // Five meetings leave count 4. With 400 and 600 around it, 500 is the middle key and must carry
  // that 4 up into the new root.
  t.Store(500, slot, 5);
  t.Store(400, slot);
  t.Store(600, slot);
  ASSERT_EQ(500, t.Key(t.Root(slot), kKeySlot1)) << "promoted into the new root";
  EXPECT_EQ(4u, t.Count(t.Root(slot), kKeySlot1));
  EXPECT_EQ(0u, t.Count(t.Child(t.Root(slot), kFirstChild), kKeySlot1));
  // The multiples run from 17 to 986, then wrap to 3 and 20. All 60 differ and none is 400, 500 or
  // 600, so the tree splits repeatedly while no count changes.
  for (uint64_t n = 1; n <= 60; n++) t.Store(n * 17 % 1000, slot);
  t.Store(500, slot, 2);
  TreeCheck check = CheckTree(t, slot);
  // 4 from the first five meetings plus 2 from the last two, wherever the splits have moved the
  // key.
  EXPECT_EQ(6u, StoredCount(check, 500));
  EXPECT_EQ(0u, StoredCount(check, 400));
  // Two levels of this tree hold at most 8 keys, and 63 are stored.
  EXPECT_GE(HeightOf(check), 3);
  for (const auto& entry : check.counts) {
    if (entry.first != PhraseText(500)) {
      EXPECT_EQ(0u, entry.second) << NumberOfText(entry.first);
    }
  }
}

// Ascending input makes every split one at child position 16: the LEAF
// [2] left by the inner split keeps the offset of [5] as its stale third
// child, while [5] now hangs below the new right LEAF [6].
TEST(InsertTest, InnerSplitAtThirdChildLeavesAStaleThirdChildInTheParent) {
  TestStore t;
  const uint32_t slot = 7;
  const uint64_t a = t.store.next_free;
  for (uint64_t n = 1; n <= 7; n++) t.Store(n, slot);
  // The LEAFs are named by the key they end with and placed in the order taken: 3 splits off [3]
  // and root [2], 5 splits off [5], and 7 splits off [7], then [6] and the new root [4] as the
  // full (2, 4) divides.
  const uint64_t leaf1 = a, leaf3 = a + CountLeaf::kLeafSize, leaf2 = a + 2 * CountLeaf::kLeafSize, leaf5 = a + 3 * CountLeaf::kLeafSize,
                 leaf7 = a + 4 * CountLeaf::kLeafSize, leaf6 = a + 5 * CountLeaf::kLeafSize, leaf4 = a + 6 * CountLeaf::kLeafSize;
  ASSERT_EQ(leaf4, t.Root(slot));
  EXPECT_EQ(a + 7 * CountLeaf::kLeafSize, t.store.next_free);
  const struct {
    uint64_t leaf;
    int64_t key1, key2;
    uint64_t first, second, third;
  } expected[] = {
      {leaf4, 4, kEmpty, leaf2, leaf6, 0},
      {leaf2, 2, kEmpty, leaf1, leaf3, leaf5},  // stale third child
      {leaf6, 6, kEmpty, leaf5, leaf7, 0},
      {leaf1, 1, kEmpty, 0, 0, 0},
      {leaf3, 3, kEmpty, 0, 0, 0},
      {leaf5, 5, kEmpty, 0, 0, 0},
      {leaf7, 7, kEmpty, 0, 0, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key1);
    EXPECT_EQ(e.key1, t.Key(e.leaf, kKeySlot1));
    EXPECT_EQ(e.key2, t.Key(e.leaf, CountLeaf::kKeySlot2));
    EXPECT_EQ(e.first, t.Child(e.leaf, kFirstChild));
    EXPECT_EQ(e.second, t.Child(e.leaf, kSecondChild));
    EXPECT_EQ(e.third, t.Child(e.leaf, kThirdChild));
  }
  // The stale child is never searched through: 5 is found once, below [6].
  t.Store(5, slot);
  // The search goes from [4] right to [6] and left to [5], raising the count from 0 to 1; a second
  // copy of 5 would have made distinct_count 8.
  EXPECT_EQ(1u, t.Count(leaf5, kKeySlot1));
  EXPECT_EQ(7u, t.stats.distinct_count);
  CheckTree(t, slot);
}

// ---- Many phrases in one slot -------------------------------------------

TEST(ManyPhrasesTest, TreeStaysABalancedBTreeAndShakesOutEveryPhraseOnce) {
  constexpr uint32_t kPhrases = 2000;
  // The fixed seed gives the same set of phrases on each run.
  std::mt19937_64 random(7);
  // The set drops duplicates, so exactly kPhrases distinct phrases remain; the shift clears the
  // top bit, so each also fits the int64_t keys used below.
  std::set<uint64_t> unique;
  while (unique.size() < kPhrases) unique.insert(random() >> 1);
  std::vector<uint64_t> random_order(unique.begin(), unique.end());
  std::shuffle(random_order.begin(), random_order.end(), random);
  std::vector<uint64_t> ascending(unique.begin(), unique.end());
  std::vector<uint64_t> descending(unique.rbegin(), unique.rend());

  const struct {
    const char* label;
    const std::vector<uint64_t>* order;
  } cases[] = {{"random", &random_order}, {"ascending", &ascending}, {"descending", &descending}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestStore t;
    const uint32_t slot = 54321;
    // Every 7th phrase is met again, some of them many times, and the
    // repeats are spread over the insertion.
    std::map<int64_t, uint32_t> occurrences;
    for (size_t i = 0; i < c.order->size(); i++) {
      uint64_t n = (*c.order)[i];
      t.Store(n, slot);
      occurrences[static_cast<int64_t>(n)]++;
      if (i % 7 == 3) {
        // i / 2 is below i here, so this phrase is already in the tree and only its count may
        // grow. At i = 3 phrase 1 is stored 4 more times: 5 meetings, count 4.
        uint64_t earlier = (*c.order)[i / 2];
        int times = 1 + static_cast<int>(i % 5);
        t.Store(earlier, slot, times);
        occurrences[static_cast<int64_t>(earlier)] += static_cast<uint32_t>(times);
      }
    }
    EXPECT_EQ(kPhrases, t.stats.distinct_count);

    TreeCheck check = CheckTree(t, slot);
    ASSERT_EQ(kPhrases, check.counts.size());
    for (const auto& entry : occurrences) {
      EXPECT_EQ(entry.second - 1, StoredCount(check, static_cast<uint64_t>(entry.first))) << entry.first;
    }
    const int height = HeightOf(check);
    EXPECT_GE(height, 7);   // 3^7 > 2000 keys need at least 7 levels
    EXPECT_LE(height, 10);  // 11 levels need at least 2^11 - 1 keys
    // A split that took a LEAF without linking it into the tree would make these two numbers
    // differ.
    EXPECT_EQ(t.TakenLeaves().size(), check.leaves) << "every LEAF taken is in the tree";

    std::vector<std::string> lines = ShakeSlot(&t, slot);
    ASSERT_EQ(kPhrases, lines.size());
    std::set<int64_t> written;
    for (const std::string& line : lines) {
      // A line is the count field, one separating character, then the phrase.
      int64_t n = NumberOfText(line.substr(kCountFieldLength + 1));
      // No phrase twice, none unknown, and as many lines as phrases: together these prove that
      // each phrase was written exactly once.
      ASSERT_TRUE(written.insert(n).second) << "written twice: " << n;
      ASSERT_EQ(1u, occurrences.count(n)) << "never stored: " << n;
      NumberBuffer buffer;
      // The line shows the full number of meetings, one more than the count in the LEAF: a stored
      // 4 is written as 5.
      EXPECT_EQ(FormatPaddedGrouped(buffer, occurrences[n]) + kCountTail,
                line.substr(0, kCountFieldLength));
    }
    EXPECT_EQ(static_cast<uint32_t>(height), t.stats.highest_stack_depth);
    EXPECT_EQ(check.leaves, t.stats.leaf_count);
    EXPECT_EQ(2u * kPhrases, t.stats.shake_count);
    const uint64_t root = t.Root(slot);
    // A root holds one or two keys; if the second slot is empty, the first key is the last one
    // written.
    const int64_t last_root_key =
        t.Key(root, CountLeaf::kKeySlot2) == kEmpty ? t.Key(root, kKeySlot1) : t.Key(root, CountLeaf::kKeySlot2);
    EXPECT_EQ(last_root_key, NumberOfText(lines.back().substr(kCountFieldLength + 1)))
        << "the ROOT LEAF's keys come last";
  }
}

}  // namespace
