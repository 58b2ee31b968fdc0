// Tests of the shaking of the store's trees (output/tree_shaking.h): the
// order of the lines, their counts, the stale third child, digitless lines,
// and a shaking path as deep as the tree stack holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "store_fixture.h"

namespace {

// The phrase numbers of counted lines, in order.
std::vector<int64_t> KeysOfLines(const std::vector<std::string>& lines) {
  std::vector<int64_t> keys;
  for (const std::string& line : lines) {
    // A line is the count field, one separator and the phrase. A line too short for that still
    // adds an entry, kNotOurs, so the result has one entry per line, and the length check keeps
    // substr within the text.
    keys.push_back(line.size() > kCountFieldLength ? NumberOfText(line.substr(kCountFieldLength + 1))
                                                   : kNotOurs);
  }
  return keys;
}

// The shaking path holds 24,576 LEAFs; one more and the shaking fails
// before a line is written.
TEST(TreeStackTest, ShakingPathOfTheStackSizeFitsAndOneMoreFails) {
  const struct {
    uint32_t chain_length;
    bool fits;
  } cases[] = {{kShakingPathEntries, true}, {kShakingPathEntries + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain_length);
    TestStore t(kChainBufferSizeKb);
    std::vector<uint64_t> chain = BuildChain(&t, c.chain_length);
    WriterFile file(true);
    const bool shaken = ShakeTree(&t.store, chain[0], &file.writer, &t.stats);
    // Read before the outcome is looked at, so that the failing case can show that nothing was
    // written.
    const std::vector<int64_t> keys = KeysOfLines(SplitLines(file.Text(), true));
    if (c.fits) {
      ASSERT_TRUE(shaken);
      EXPECT_EQ(kStatusOk, t.store.failure.code);
      EXPECT_EQ(c.chain_length, t.stats.highest_stack_depth);
      // The deepest LEAF comes out first.
      ASSERT_EQ(c.chain_length, keys.size());
      // The keys run from 0 at the root to chain_length - 1 in the deepest LEAF.
      EXPECT_EQ(c.chain_length - 1, keys.front());
      EXPECT_EQ(0, keys.back());
    } else {
      ASSERT_FALSE(shaken);
      EXPECT_EQ(kStatusShakingStackFull, t.store.failure.code);
      EXPECT_TRUE(keys.empty());
    }
  }
}

// ---- Shaking -------------------------------------------------------------

TEST(ShakeTreeTest, OneKeyRootGivesOneCountedLine) {
  TestStore t;
  t.Store(42, 5);
  EXPECT_EQ((std::vector<std::string>{CountedLine("0,000,001", 42)}), ShakeSlot(&t, 5));
  EXPECT_EQ(1u, t.stats.tree_count);
  EXPECT_EQ(1u, t.stats.leaf_count);
  // Two for each line written, so the tests below expect 4 for two lines and 16 for eight.
  EXPECT_EQ(2u, t.stats.shake_count);
  EXPECT_EQ(1u, t.stats.highest_stack_depth);
}

TEST(ShakeTreeTest, TwoKeyRootGivesKey1ThenKey2) {
  TestStore t;
  t.Store(42, 5);
  // 41 comes second but sorts below 42, so it becomes key 1 of the same LEAF and no second LEAF is
  // taken.
  t.Store(41, 5);
  EXPECT_EQ((std::vector<std::string>{CountedLine("0,000,001", 41), CountedLine("0,000,001", 42)}),
            ShakeSlot(&t, 5));
  EXPECT_EQ(4u, t.stats.shake_count);
  EXPECT_EQ(1u, t.stats.leaf_count);
}

TEST(ShakeTreeTest, ChildrenFromTheRightFirstThenTheLeafsOwnKeys) {
  TestStore t;
  // Three phrases: the root [2] over [1] and [3].
  for (uint64_t n : {UINT64_C(1), UINT64_C(2), UINT64_C(3)}) t.Store(n, 1);
  EXPECT_EQ((std::vector<int64_t>{3, 1, 2}), KeysOfLines(ShakeSlot(&t, 1)));
  EXPECT_EQ(2u, t.stats.highest_stack_depth);
  EXPECT_EQ(3u, t.stats.leaf_count);
  EXPECT_EQ(1u, t.stats.tree_count);

  // A root [20, 40] over A = [10, 15], B = [30, 35], C = [50, 60].
  t.stats = PassStats{};
  for (uint64_t n : std::initializer_list<uint64_t>{10, 20, 30, 40, 50, 15, 35, 60}) t.Store(n, 2);
  const uint64_t root = t.Root(2);
  ASSERT_EQ(20, t.Key(root, kKeySlot1));
  ASSERT_EQ(40, t.Key(root, CountLeaf::kKeySlot2));
  ASSERT_EQ(3u, CheckTree(t, 2).leaves - 1);
  EXPECT_EQ((std::vector<int64_t>{50, 60, 30, 35, 10, 15, 20, 40}), KeysOfLines(ShakeSlot(&t, 2)));
  EXPECT_EQ(4u, t.stats.leaf_count);
  EXPECT_EQ(16u, t.stats.shake_count);
}

TEST(ShakeTreeTest, StaleThirdChildIsWrittenOnceAndEveryChildOffsetEndsAtZero) {
  TestStore t;
  // Storing 7 splits [5, 6, 7]; 6 goes up and splits [2, 4, 6], so 4 becomes the root, and [2]
  // keeps the offset of [5], once its third child. In the output 5 stands between 7 and 6, where
  // [6] reaches it; the stale offset adds no second 5 before 3.
  for (uint64_t n = 1; n <= 7; n++) t.Store(n, 9);
  // Root [4] over [2] (stale third child [5]) and [6].
  EXPECT_EQ((std::vector<int64_t>{7, 5, 6, 3, 1, 2, 4}), KeysOfLines(ShakeSlot(&t, 9)));
  EXPECT_EQ(7u, t.stats.leaf_count);
  EXPECT_EQ(3u, t.stats.highest_stack_depth);
  for (uint64_t leaf : t.TakenLeaves()) {
    for (uint32_t field : {kFirstChild, kSecondChild, kThirdChild}) {
      EXPECT_EQ(0u, t.Child(leaf, field)) << "LEAF " << leaf << " field " << field;
    }
  }
  EXPECT_NE(0u, t.Root(9)) << "the slot keeps its root";
}

TEST(ShakeTreeTest, PrintedCountIsOccurrencesCappedAtTheLimit) {
  TestStore t;
  t.Store(1, 3, 3);
  t.Store(2, 3);
  const uint64_t root = t.Root(3);
  t.SetCount(root, CountLeaf::kKeySlot2, 12344);
  t.Store(3, 4);
  t.SetCount(t.Root(4), kKeySlot1, kCountLimit - 1);
  EXPECT_EQ((std::vector<std::string>{CountedLine("0,000,003", 1), CountedLine("0,012,345", 2),
                                      CountedLine("9,999,999", 3)}),
            ShakeSlots(&t, {3, 4}));
}

TEST(ShakeTreeTest, DigitlessLinesAreThePhraseAlone) {
  TestStore t;
  // Each phrase is stored twice but gets one line, and shake_count is still two per line.
  for (uint64_t n : {UINT64_C(5), UINT64_C(6), UINT64_C(7)}) t.Store(n, 8, 2);
  EXPECT_EQ((std::vector<std::string>{PhraseText(7), PhraseText(5), PhraseText(6)}),
            ShakeSlot(&t, 8, false));
  EXPECT_EQ(6u, t.stats.shake_count);
}

}  // namespace
