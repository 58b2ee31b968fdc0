#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "output/phrase_writer.h"
#include "output/tree_shaking.h"
#include "run/number_format.h"
#include "store/leaf_store.h"
#include "store/tree_insert.h"
#include "store/tree_search.h"

namespace {

// ---- Phrases numbered so that their order is the order of their numbers --

using Record = std::array<uint8_t, kPhraseRecordSize>;

Record MakeRecord(uint64_t n) {
  uint8_t block[BB] = {};
  for (int i = 0; i < 8; i++) block[BB - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  Record record;
  FormPhraseRecord(block, record.data());
  return record;
}

std::string PhraseText(uint64_t n) {
  Record record = MakeRecord(n);
  return std::string(reinterpret_cast<const char*>(record.data()), kPhraseLength);
}

constexpr int64_t kEmpty = -1;
constexpr int64_t kNotOurs = -2;

// The number of a phrase text made by MakeRecord; kNotOurs for other text.
int64_t NumberOfText(const std::string& text) {
  if (text.size() != static_cast<size_t>(kPhraseLength)) return kNotOurs;
  if (text.compare(0, kPhraseLength - 16, std::string(kPhraseLength - 16, '0')) != 0) return kNotOurs;
  uint64_t n = 0;
  for (size_t i = kPhraseLength - 16; i < static_cast<size_t>(kPhraseLength); i++) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      n = n * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      n = n * 16 + static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return kNotOurs;
    }
  }
  return static_cast<int64_t>(n);
}

// ---- A pass's store in memory mode ---------------------------------------

class TestStore {
 public:
  explicit TestStore(int32_t buffer_size_kb = kMinBufferSizeKb, StorageMode mode = kMemoryMode) {
    testing::internal::CaptureStdout();
    SetUpHashTable(&store);
    SetUpArena(&store, mode, buffer_size_kb);
    console = testing::internal::GetCapturedStdout();
    store.log = tmpfile();
  }
  ~TestStore() {
    ReleaseStore(&store);
    if (store.log != nullptr) fclose(store.log);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  void Store(uint64_t n, uint32_t slot, int times = 1) {
    Record record = MakeRecord(n);
    for (int i = 0; i < times; i++) StorePhrase(&store, record.data(), slot, &stats);
  }
  uint64_t Root(uint32_t slot) const { return ReadSlot(&store, slot); }
  const uint8_t* Leaf(uint64_t offset) const { return LeafAt(&store, offset); }
  uint64_t Child(uint64_t offset, uint32_t field) const { return ChildOffset(Leaf(offset), field); }
  // The number of the key in a key slot, kEmpty when the slot is empty.
  int64_t Key(uint64_t offset, uint32_t key_field) const {
    const uint8_t* leaf = Leaf(offset);
    if (KeySlotEmpty(leaf, key_field)) return kEmpty;
    if (leaf[key_field + kPhraseLength] != 0) return kNotOurs;
    return NumberOfText(std::string(reinterpret_cast<const char*>(leaf + key_field), kPhraseLength));
  }
  uint32_t Count(uint64_t offset, uint32_t key_field) const {
    return DecodeLittleEndian<uint32_t>(Leaf(offset) + key_field + kKeyCountField);
  }
  void SetCount(uint64_t offset, uint32_t key_field, uint32_t count) {
    EncodeLittleEndian<uint32_t>(store.arena_base + offset + key_field + kKeyCountField, count);
  }
  // Leaves exactly remaining bytes between the next free position and the
  // arena end.
  void LeaveBytes(uint64_t remaining) { store.next_free = store.arena_end - remaining; }
  // Every LEAF taken so far, in arena order.
  std::vector<uint64_t> TakenLeaves() const {
    std::vector<uint64_t> offsets;
    for (uint64_t at = store.arena_start; at + kLeafSize <= store.next_free; at += kLeafSize) {
      offsets.push_back(at);
    }
    return offsets;
  }

  LeafStore store{};
  PassStats stats{};
  std::string console;
};

// ---- Shaking into an output file ---------------------------------------

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = testing::TempDir() + "quillfinch_store_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~TempDirectory() {
    for (const std::string& file : files_) unlink(file.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Makes path the working directory for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    char previous[4096];
    if (getcwd(previous, sizeof previous) != nullptr && chdir(path.c_str()) == 0) previous_ = previous;
  }
  ~WorkingDirectory() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return";
  }
  bool ok() const { return !previous_.empty(); }

 private:
  std::string previous_;
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of OutFile without their CR LF; every line must end in CR LF
// and have the length of its form.
std::vector<std::string> SplitLines(const std::string& text, bool counted) {
  std::vector<std::string> lines;
  const size_t length = counted ? kCountedLineLength : kDigitlessLineLength;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text after the last CR LF: " << text.substr(start);
      break;
    }
    EXPECT_EQ(length, end + 2 - start) << "line " << lines.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Shakes the trees of the slots, in order, into one fresh OutFile and
// returns its lines.
std::vector<std::string> ShakeSlots(TestStore* t, const std::vector<uint32_t>& slots,
                                    bool counted = true) {
  TempDirectory directory;
  EXPECT_TRUE(directory.ok());
  std::string name = directory.File("phrases.txt");
  PhraseWriter writer;
  OpenPhraseWriter(&writer, name.c_str(), counted);
  for (uint32_t slot : slots) ShakeTree(&t->store, t->Root(slot), &writer, &t->stats);
  ClosePhraseWriter(&writer);
  return SplitLines(ReadWholeFile(name), counted);
}

std::vector<std::string> ShakeSlot(TestStore* t, uint32_t slot, bool counted = true) {
  return ShakeSlots(t, {slot}, counted);
}

std::string CountedLine(const char* count, uint64_t n) { return std::string(count) + "\t" + PhraseText(n); }

// The phrase numbers of counted lines, in order.
std::vector<int64_t> KeysOfLines(const std::vector<std::string>& lines) {
  std::vector<int64_t> keys;
  for (const std::string& line : lines) {
    keys.push_back(line.size() > kCountFieldLength ? NumberOfText(line.substr(kCountFieldLength + 1))
                                                   : kNotOurs);
  }
  return keys;
}

// ---- An independent check of the B-tree of order 3 -----------------------

struct TreeCheck {
  std::set<int> bottom_depths;
  uint64_t leaves = 0;
  std::map<int64_t, uint32_t> counts;  // key number -> stored count
};

// Walks the tree below offset, checking the key order against the open
// bounds (low, high) and the child offsets of every LEAF; a one-key LEAF's
// third child is never looked at.
void CheckSubtree(const TestStore& t, uint64_t offset, int depth, int64_t low, int64_t high,
                  TreeCheck* check) {
  ASSERT_NE(0u, offset);
  ASSERT_LT(depth, 64) << "tree too deep, a cycle?";
  check->leaves++;
  int64_t key1 = t.Key(offset, kKeySlot1);
  int64_t key2 = t.Key(offset, kKeySlot2);
  ASSERT_GE(key1, 0) << "key slot 1 of LEAF " << offset;
  ASSERT_NE(kNotOurs, key2);
  EXPECT_GT(key1, low);
  EXPECT_LT(key1, high);
  EXPECT_TRUE(check->counts.emplace(key1, t.Count(offset, kKeySlot1)).second) << "twice: " << key1;
  if (key2 != kEmpty) {
    EXPECT_GT(key2, key1);
    EXPECT_LT(key2, high);
    EXPECT_TRUE(check->counts.emplace(key2, t.Count(offset, kKeySlot2)).second) << "twice: " << key2;
  }
  uint64_t first = t.Child(offset, kFirstChild);
  uint64_t second = t.Child(offset, kSecondChild);
  uint64_t third = t.Child(offset, kThirdChild);
  if (first == 0) {
    EXPECT_EQ(0u, second) << "bottom LEAF " << offset;
    EXPECT_EQ(0u, third) << "bottom LEAF " << offset;
    check->bottom_depths.insert(depth);
    return;
  }
  ASSERT_NE(0u, second) << "inner LEAF " << offset;
  CheckSubtree(t, first, depth + 1, low, key1, check);
  if (key2 == kEmpty) {
    CheckSubtree(t, second, depth + 1, key1, high, check);
  } else {
    ASSERT_NE(0u, third) << "inner LEAF " << offset;
    CheckSubtree(t, second, depth + 1, key1, key2, check);
    CheckSubtree(t, third, depth + 1, key2, high, check);
  }
}

TreeCheck CheckTree(const TestStore& t, uint32_t slot) {
  TreeCheck check;
  CheckSubtree(t, t.Root(slot), 1, -1, INT64_MAX, &check);
  EXPECT_EQ(1u, check.bottom_depths.size()) << "bottom LEAFs at different depths";
  return check;
}

int HeightOf(const TreeCheck& check) {
  return check.bottom_depths.empty() ? 0 : *check.bottom_depths.begin();
}

// ---- Set-up ------------------------------------------------------------

TEST(StoreSetUpTest, MemoryArenaAndHashTableArePlacedAndZeroed) {
  {
    TestStore t;
    EXPECT_EQ("Allocating HASH memory 134,217,793 bytes ... OK\nAllocating memory 1MB ... OK\n",
              t.console);
    EXPECT_EQ(1047631u, t.store.arena_size);
    EXPECT_EQ(t.store.arena_size, t.store.arena_end);
    EXPECT_GE(t.store.arena_start, 1u);
    EXPECT_LE(t.store.arena_start, 64u);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t.store.arena_base + t.store.arena_start) % 64);
    EXPECT_EQ(t.store.arena_start, t.store.next_free);
    EXPECT_EQ(0u, UsedLength(&t.store));
    const uint8_t* table = reinterpret_cast<const uint8_t*>(t.store.table);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(table) % 64);
    EXPECT_GE(table - t.store.table_block, 1);
    EXPECT_LE(table - t.store.table_block, 64);
    const uint8_t* arena = t.store.arena_base;
    const uint8_t* arena_end = arena + t.store.arena_end;
    EXPECT_EQ(arena_end, std::find_if(arena, arena_end, [](uint8_t b) { return b != 0; }))
        << "the arena is zero-filled";
    for (uint32_t slot : {0u, 1u, 123456u, kSlotMask}) WriteSlot(&t.store, slot, 4242);
  }
  TestStore next_pass;
  for (uint32_t slot : {0u, 1u, 123456u, kSlotMask}) EXPECT_EQ(0u, next_pass.Root(slot)) << slot;
}

// Fills the arena with new ROOT LEAFs, one slot each, until it is full;
// returns how many it took.
uint32_t FillArenaWithRoots(TestStore* t) {
  uint32_t roots = 0;
  while (!ArenaFull(&t->store)) {
    const uint64_t expected = t->store.next_free;
    t->Store(roots, roots);
    EXPECT_EQ(expected, t->Root(roots));
    roots++;
  }
  return roots;
}

TEST(StoreSetUpTest, ArenaOfTheSmallestBufferSizeHolds4635Leaves) {
  TestStore t;
  EXPECT_EQ(4635u, FillArenaWithRoots(&t));
  EXPECT_EQ(4635u, t.stats.distinct_count);
}

TEST(StoreSetUpTest, SwapFileIsSignedZeroFilledAndHoldsTheLeaves) {
  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  WorkingDirectory working(directory.path());  // the swap file is made there
  ASSERT_TRUE(working.ok());
  const std::string swap_name = directory.File(kSwapFileName);
  {
    TestStore t(kMinBufferSizeKb, kSwapMode);
    EXPECT_EQ("Allocating HASH memory 134,217,793 bytes ... OK\n"
              "Allocating/ZEROing 1,047,566 bytes swap file ... OK\n",
              t.console);
    EXPECT_EQ(1047566u, t.store.arena_size);
    EXPECT_EQ(0u, t.store.arena_start);
    EXPECT_EQ(14u, t.store.next_free);
    EXPECT_EQ(14u, UsedLength(&t.store));
    EXPECT_EQ(4635u, FillArenaWithRoots(&t));
    EXPECT_EQ(t.store.arena_end - 42, t.store.next_free);
    // The arena is full, yet a ROOT LEAF with room still takes a phrase.
    t.Store(123456, 7);
    EXPECT_EQ(7, t.Key(t.Root(7), kKeySlot1));
    EXPECT_EQ(123456, t.Key(t.Root(7), kKeySlot2));
  }
  const std::string file = ReadWholeFile(swap_name);
  ASSERT_EQ(1047566u, file.size());
  EXPECT_EQ(std::string("QUILLFINCHISH\x1A"), file.substr(0, 14));
  // The LEAFs lie at 14, 240, 466, ...: their first key and its NUL.
  for (uint32_t i : {0u, 1u, 2u, 4634u}) {
    const size_t leaf = 14 + size_t(i) * kLeafSize;
    EXPECT_EQ(PhraseText(i), file.substr(leaf + kKeySlot1, kPhraseLength)) << "LEAF " << i;
    EXPECT_EQ('\0', file[leaf + kKeySlot1 + kPhraseLength]);
  }
  EXPECT_EQ(PhraseText(123456), file.substr(14 + 7 * kLeafSize + kKeySlot2, kPhraseLength));
  EXPECT_EQ(std::string(42, '\0'), file.substr(file.size() - 42));
}

// Every set-up of a swap arena creates the swap file in the working
// directory and every release closes it, so a file removed between two
// passes is there again, signed and zero-filled, after the next set-up.
TEST(StoreSetUpTest, SwapFileIsCreatedAnewByEverySetUp) {
  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  WorkingDirectory working(directory.path());
  ASSERT_TRUE(working.ok());
  const std::string swap_name = directory.File(kSwapFileName);
  { TestStore first_pass(kMinBufferSizeKb, kSwapMode); }
  ASSERT_EQ(1047566u, ReadWholeFile(swap_name).size());
  ASSERT_EQ(0, unlink(swap_name.c_str()));
  {
    TestStore next_pass(kMinBufferSizeKb, kSwapMode);
    next_pass.Store(1, 1);
  }
  const std::string file = ReadWholeFile(swap_name);
  ASSERT_EQ(1047566u, file.size()) << "no swap file after the second set-up";
  EXPECT_EQ(std::string("QUILLFINCHISH\x1A"), file.substr(0, 14));
  EXPECT_EQ(PhraseText(1), file.substr(14 + kKeySlot1, kPhraseLength));
}

// ---- New ROOT LEAF -----------------------------------------------------

TEST(NewRootLeafTest, FirstPhraseOfASlotBecomesAOneKeyBottomLeaf) {
  TestStore t;
  const uint64_t first = t.store.next_free;
  t.Store(77, kSlotMask);
  ASSERT_EQ(first, t.Root(kSlotMask));
  EXPECT_EQ(first + kLeafSize, t.store.next_free);
  EXPECT_EQ(1u, t.stats.distinct_count);
  EXPECT_EQ(0u, t.stats.attempt_count);
  EXPECT_EQ(0u, t.Child(first, kFirstChild));
  EXPECT_EQ(0u, t.Child(first, kSecondChild));
  EXPECT_EQ(0u, t.Child(first, kThirdChild));
  EXPECT_EQ(77, t.Key(first, kKeySlot1));
  EXPECT_EQ(0u, t.Count(first, kKeySlot1));
  EXPECT_EQ(kEmpty, t.Key(first, kKeySlot2));

  // Another slot's first phrase gets the next LEAF, 226 bytes on.
  t.Store(5, 3);
  EXPECT_EQ(first + kLeafSize, t.Root(3));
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
  EXPECT_EQ(50, t.Key(smaller, kKeySlot2));
  EXPECT_EQ(50, t.Key(larger, kKeySlot1));
  EXPECT_EQ(80, t.Key(larger, kKeySlot2));
  for (uint64_t root : {smaller, larger}) {
    EXPECT_EQ(0u, t.Count(root, kKeySlot1));
    EXPECT_EQ(0u, t.Count(root, kKeySlot2));
  }
  EXPECT_EQ(t.store.arena_start + 2 * kLeafSize, t.store.next_free) << "no LEAF taken";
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
    TestStore t;
    const uint32_t slot = 4711;
    const uint64_t old_root = t.store.next_free;
    t.Store(c.first, slot, 2);
    t.Store(c.second, slot, 3);
    t.Store(c.third, slot);
    std::map<uint64_t, uint32_t> count_of = {{c.first, 1}, {c.second, 2}, {c.third, 0}};

    const uint64_t right = old_root + kLeafSize, new_root = old_root + 2 * kLeafSize;
    EXPECT_EQ(new_root, t.Root(slot));
    EXPECT_EQ(old_root + kLeafSize + 452, t.store.next_free);
    EXPECT_EQ(3u, t.stats.distinct_count);

    EXPECT_EQ(10, t.Key(old_root, kKeySlot1));
    EXPECT_EQ(kEmpty, t.Key(old_root, kKeySlot2));
    EXPECT_EQ(30, t.Key(right, kKeySlot1));
    EXPECT_EQ(kEmpty, t.Key(right, kKeySlot2));
    EXPECT_EQ(20, t.Key(new_root, kKeySlot1));
    EXPECT_EQ(kEmpty, t.Key(new_root, kKeySlot2));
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
  t.Store(500, slot, 5);
  t.Store(400, slot);
  t.Store(600, slot);
  ASSERT_EQ(500, t.Key(t.Root(slot), kKeySlot1)) << "promoted into the new root";
  EXPECT_EQ(4u, t.Count(t.Root(slot), kKeySlot1));
  EXPECT_EQ(0u, t.Count(t.Child(t.Root(slot), kFirstChild), kKeySlot1));
  for (uint64_t n = 1; n <= 60; n++) t.Store(n * 17 % 1000, slot);
  t.Store(500, slot, 2);
  TreeCheck check = CheckTree(t, slot);
  EXPECT_EQ(6u, check.counts.at(500));
  EXPECT_EQ(0u, check.counts.at(400));
  EXPECT_GE(HeightOf(check), 3);
  for (const auto& entry : check.counts) {
    if (entry.first != 500) {
      EXPECT_EQ(0u, entry.second) << entry.first;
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
  const uint64_t leaf1 = a, leaf3 = a + kLeafSize, leaf2 = a + 2 * kLeafSize, leaf5 = a + 3 * kLeafSize,
                 leaf7 = a + 4 * kLeafSize, leaf6 = a + 5 * kLeafSize, leaf4 = a + 6 * kLeafSize;
  ASSERT_EQ(leaf4, t.Root(slot));
  EXPECT_EQ(a + 7 * kLeafSize, t.store.next_free);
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
    EXPECT_EQ(e.key2, t.Key(e.leaf, kKeySlot2));
    EXPECT_EQ(e.first, t.Child(e.leaf, kFirstChild));
    EXPECT_EQ(e.second, t.Child(e.leaf, kSecondChild));
    EXPECT_EQ(e.third, t.Child(e.leaf, kThirdChild));
  }
  // The stale child is never searched through: 5 is found once, below [6].
  t.Store(5, slot);
  EXPECT_EQ(1u, t.Count(leaf5, kKeySlot1));
  EXPECT_EQ(7u, t.stats.distinct_count);
  CheckTree(t, slot);
}

// ---- Search and the attempt count --------------------------------------

TEST(SearchTest, AttemptCountAndPathFollowEveryComparison) {
  const struct {
    const char* label;
    std::vector<uint64_t> keys;  // stored first, in this order
    uint64_t probe;
    bool found;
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
    slot++;
    for (uint64_t key : c.keys) t.Store(key, slot);
    Record probe = MakeRecord(c.probe);
    const uint64_t attempts_before = t.stats.attempt_count;
    const uint32_t distinct_before = t.stats.distinct_count;
    uint32_t depth = 0;
    bool found = SearchTree(&t.store, probe.data(), t.Root(slot), &t.stats, &depth);
    ASSERT_EQ(c.found, found);
    EXPECT_EQ(c.attempts, t.stats.attempt_count - attempts_before);
    EXPECT_EQ(distinct_before, t.stats.distinct_count);
    if (found) {
      TreeCheck check = CheckTree(t, slot);
      EXPECT_EQ(1u, check.counts.at(static_cast<int64_t>(c.probe)));
      continue;
    }
    ASSERT_EQ(c.depth, depth);
    EXPECT_EQ(t.Root(slot), tree_stack.search[0].leaf);
    EXPECT_EQ(c.child_field, tree_stack.search[depth - 1].child_field);
    InsertPhrase(&t.store, probe.data(), slot, depth, &t.stats);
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
  for (uint32_t field : {kKeySlot1, kKeySlot2}) {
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

// ---- Arena full ----------------------------------------------------------

TEST(ArenaFullTest, FullUnlessMoreThanOneLeafRemains) {
  TestStore t;
  const struct {
    uint64_t remaining;
    bool full;
  } cases[] = {{0, true}, {1, true}, {225, true}, {226, true}, {227, false}, {452, false}};
  for (const auto& c : cases) {
    t.LeaveBytes(c.remaining);
    EXPECT_EQ(c.full, ArenaFull(&t.store)) << c.remaining << " bytes left";
  }
  // With 227 bytes left a new ROOT LEAF is still taken, and the arena is
  // then full.
  t.LeaveBytes(227);
  t.Store(1, 0);
  EXPECT_EQ(t.store.arena_end - 227, t.Root(0));
  EXPECT_EQ(t.store.arena_end - 1, t.store.next_free);
  EXPECT_TRUE(ArenaFull(&t.store));
}

// How an insertion ends when the arena runs out while it takes LEAFs. The
// distinct count of the report includes a phrase refused in a split, not
// one refused as a new ROOT LEAF. Another slot holds one phrase throughout.
struct ArenaFullCase {
  const char* label;
  std::vector<uint64_t> keys;  // already in the slot
  uint64_t phrase;             // the one that needs new LEAFs
  uint32_t leaves_needed;
  uint32_t distinct_at_failure;
};

const ArenaFullCase kArenaFullCases[] = {
    {"new ROOT LEAF", {}, 20, 1, 1},
    {"split of the ROOT LEAF", {10, 20}, 30, 2, 4},
    {"bottom split into a roomy parent", {20, 10, 30, 40}, 50, 1, 6},
    {"inner split and new root", {1, 2, 3, 4, 5, 6}, 7, 3, 8},
};

TEST(StoreDeathTest, ArenaFullWhileTakingALeafEndsTheRunWithItsReport) {
  for (const ArenaFullCase& c : kArenaFullCases) {
    SCOPED_TRACE(c.label);
    const uint32_t slot = 300, other_slot = 301;
    // Every number of LEAFs that can still be taken before one is refused.
    for (uint32_t taken = 0; taken < c.leaves_needed; taken++) {
      SCOPED_TRACE(taken);
      TestStore t;
      t.Store(999, other_slot);
      for (uint64_t key : c.keys) t.Store(key, slot);
      t.LeaveBytes(kLeafSize * (taken + 1));
      std::string pattern = "of them " + std::to_string(c.distinct_at_failure) +
                            " distinct.*Allocated memory: 1,047,631 bytes.*"
                            "Used value for third parameter in KB: 1023\n.*"
                            "Increment 'Memory for each Letter'.*"
                            "Increment 'Memory for each Letter'";
      EXPECT_EXIT(
          {
            // The console and the log both go to the captured stream.
            fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            t.store.log = stderr;
            t.Store(c.phrase, slot);
          },
          ::testing::ExitedWithCode(1), pattern);
    }
    // One byte more and the insertion completes.
    TestStore t;
    t.Store(999, other_slot);
    for (uint64_t key : c.keys) t.Store(key, slot);
    t.LeaveBytes(kLeafSize * c.leaves_needed + 1);
    t.Store(c.phrase, slot);
    EXPECT_EQ(t.store.arena_end - 1, t.store.next_free);
    EXPECT_EQ(c.keys.size() + 2, t.stats.distinct_count);
    TreeCheck check = CheckTree(t, slot);
    EXPECT_EQ(c.keys.size() + 1, check.counts.size());
  }
}

// A chain of one-key LEAFs, each the second child of the one before, with
// the keys 0, 1, 2, ... from the top; returns their offsets.
std::vector<uint64_t> BuildChain(TestStore* t, uint32_t length) {
  std::vector<uint64_t> offsets;
  for (uint32_t i = 0; i < length; i++) offsets.push_back(TakeLeaf(&t->store));
  for (uint32_t i = 0; i < length; i++) {
    Record key = MakeRecord(i);
    WriteKeySlot(&t->store, offsets[i], kKeySlot1, key.data());
    if (i + 1 < length) WriteChildOffset(&t->store, offsets[i], kSecondChild, offsets[i + 1]);
  }
  return offsets;
}

constexpr int32_t kChainBufferSizeKb = 6000;  // room for 24,577 LEAFs

TEST(StoreDeathTest, SearchPathDeeperThanTheTreeStackEndsTheRun) {
  TestStore t(kChainBufferSizeKb);
  std::vector<uint64_t> chain = BuildChain(&t, kSearchStackEntries + 1);
  Record probe = MakeRecord(kSearchStackEntries + 5);
  uint32_t depth = 0;
  // A path of exactly 12,288 LEAFs fits.
  ASSERT_FALSE(SearchTree(&t.store, probe.data(), chain[1], &t.stats, &depth));
  EXPECT_EQ(kSearchStackEntries, depth);
  EXPECT_EQ(chain.back(), tree_stack.search[depth - 1].leaf);
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        SearchTree(&t.store, probe.data(), chain[0], &t.stats, &depth);
      },
      ::testing::ExitedWithCode(13), "Failure! 'B-tree order 3' simulated stack overflow!");
}

TEST(StoreDeathTest, ShakingPathDeeperThanTheTreeStackEndsTheRun) {
  TestStore t(kChainBufferSizeKb);
  std::vector<uint64_t> chain = BuildChain(&t, kShakingPathEntries + 1);
  TempDirectory directory;
  const std::string overflow_name = directory.File("overflow.txt");
  const std::string name = directory.File("deep.txt");
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        PhraseWriter writer;
        OpenPhraseWriter(&writer, overflow_name.c_str(), true);
        ShakeTree(&t.store, chain[0], &writer, &t.stats);
      },
      ::testing::ExitedWithCode(13), "Failure! B-tree simulated stack overflow, too high B-tree!");

  // A path of exactly 24,576 LEAFs fits; the deepest LEAF comes out first.
  PhraseWriter writer;
  OpenPhraseWriter(&writer, name.c_str(), true);
  ShakeTree(&t.store, chain[1], &writer, &t.stats);
  ClosePhraseWriter(&writer);
  EXPECT_EQ(kShakingPathEntries, t.stats.highest_stack_depth);
  std::vector<int64_t> keys = KeysOfLines(SplitLines(ReadWholeFile(name), true));
  ASSERT_EQ(kShakingPathEntries, keys.size());
  EXPECT_EQ(kShakingPathEntries, keys.front());
  EXPECT_EQ(1, keys.back());
}

// ---- Shaking -------------------------------------------------------------

TEST(ShakeTreeTest, OneKeyRootGivesOneCountedLine) {
  TestStore t;
  t.Store(42, 5);
  EXPECT_EQ((std::vector<std::string>{CountedLine("0,000,001", 42)}), ShakeSlot(&t, 5));
  EXPECT_EQ(1u, t.stats.tree_count);
  EXPECT_EQ(1u, t.stats.leaf_count);
  EXPECT_EQ(2u, t.stats.shake_count);
  EXPECT_EQ(1u, t.stats.highest_stack_depth);
}

TEST(ShakeTreeTest, TwoKeyRootGivesKey1ThenKey2) {
  TestStore t;
  t.Store(42, 5);
  t.Store(41, 5);
  EXPECT_EQ((std::vector<std::string>{CountedLine("0,000,001", 41), CountedLine("0,000,001", 42)}),
            ShakeSlot(&t, 5));
  EXPECT_EQ(4u, t.stats.shake_count);
  EXPECT_EQ(1u, t.stats.leaf_count);
}

TEST(ShakeTreeTest, ChildrenFromTheRightFirstThenTheLeafsOwnKeys) {
  TestStore t;
  // Three phrases: the root [2] over [1] and [3].
  for (uint64_t n : {1, 2, 3}) t.Store(n, 1);
  EXPECT_EQ((std::vector<int64_t>{3, 1, 2}), KeysOfLines(ShakeSlot(&t, 1)));
  EXPECT_EQ(2u, t.stats.highest_stack_depth);
  EXPECT_EQ(3u, t.stats.leaf_count);
  EXPECT_EQ(1u, t.stats.tree_count);

  // A root [20, 40] over A = [10, 15], B = [30, 35], C = [50, 60].
  t.stats = PassStats{};
  for (uint64_t n : {10, 20, 30, 40, 50, 15, 35, 60}) t.Store(n, 2);
  const uint64_t root = t.Root(2);
  ASSERT_EQ(20, t.Key(root, kKeySlot1));
  ASSERT_EQ(40, t.Key(root, kKeySlot2));
  ASSERT_EQ(3u, CheckTree(t, 2).leaves - 1);
  EXPECT_EQ((std::vector<int64_t>{50, 60, 30, 35, 10, 15, 20, 40}), KeysOfLines(ShakeSlot(&t, 2)));
  EXPECT_EQ(4u, t.stats.leaf_count);
  EXPECT_EQ(16u, t.stats.shake_count);
}

TEST(ShakeTreeTest, StaleThirdChildIsWrittenOnceAndEveryChildOffsetEndsAtZero) {
  TestStore t;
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
  t.SetCount(root, kKeySlot2, 12344);
  t.Store(3, 4);
  t.SetCount(t.Root(4), kKeySlot1, kCountLimit - 1);
  EXPECT_EQ((std::vector<std::string>{CountedLine("0,000,003", 1), CountedLine("0,012,345", 2),
                                      CountedLine("9,999,999", 3)}),
            ShakeSlots(&t, {3, 4}));
}

TEST(ShakeTreeTest, DigitlessLinesAreThePhraseAlone) {
  TestStore t;
  for (uint64_t n : {5, 6, 7}) t.Store(n, 8, 2);
  EXPECT_EQ((std::vector<std::string>{PhraseText(7), PhraseText(5), PhraseText(6)}),
            ShakeSlot(&t, 8, false));
  EXPECT_EQ(6u, t.stats.shake_count);
}

// ---- Many phrases in one slot -------------------------------------------

TEST(ManyPhrasesTest, TreeStaysABalancedBTreeAndShakesOutEveryPhraseOnce) {
  constexpr uint32_t kPhrases = 2000;
  std::mt19937_64 random(7);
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
        uint64_t earlier = (*c.order)[i / 2];
        int times = 1 + static_cast<int>(i % 5);
        t.Store(earlier, slot, times);
        occurrences[static_cast<int64_t>(earlier)] += times;
      }
    }
    EXPECT_EQ(kPhrases, t.stats.distinct_count);

    TreeCheck check = CheckTree(t, slot);
    ASSERT_EQ(kPhrases, check.counts.size());
    for (const auto& entry : occurrences) {
      EXPECT_EQ(entry.second - 1, check.counts.at(entry.first)) << entry.first;
    }
    const int height = HeightOf(check);
    EXPECT_GE(height, 7);   // 3^7 > 2000 keys need at least 7 levels
    EXPECT_LE(height, 10);  // 11 levels need at least 2^11 - 1 keys
    EXPECT_EQ(t.TakenLeaves().size(), check.leaves) << "every LEAF taken is in the tree";

    std::vector<std::string> lines = ShakeSlot(&t, slot);
    ASSERT_EQ(kPhrases, lines.size());
    std::set<int64_t> written;
    for (const std::string& line : lines) {
      int64_t n = NumberOfText(line.substr(kCountFieldLength + 1));
      ASSERT_TRUE(written.insert(n).second) << "written twice: " << n;
      ASSERT_EQ(1u, occurrences.count(n)) << "never stored: " << n;
      NumberBuffer buffer;
      EXPECT_EQ(FormatPaddedGrouped(buffer, occurrences[n]) + kCountTail,
                line.substr(0, kCountFieldLength));
    }
    EXPECT_EQ(static_cast<uint32_t>(height), t.stats.highest_stack_depth);
    EXPECT_EQ(check.leaves, t.stats.leaf_count);
    EXPECT_EQ(2u * kPhrases, t.stats.shake_count);
    const uint64_t root = t.Root(slot);
    const int64_t last_root_key =
        t.Key(root, kKeySlot2) == kEmpty ? t.Key(root, kKeySlot1) : t.Key(root, kKeySlot2);
    EXPECT_EQ(last_root_key, NumberOfText(lines.back().substr(kCountFieldLength + 1)))
        << "the ROOT LEAF's keys come last";
  }
}

}  // namespace
