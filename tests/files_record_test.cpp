// Tests of the files record in the store (store/leaf_format.h FilesLeaf):
// the search and insertion built for it keep, beside each key's count, the
// ordinal of the last file that added to its files and the files that hold
// it; a file's repeated listing adds none, the files saturate at
// kFilesLimit, splits move a key's file fields with it, the shaking writes
// the files form in the counted form's order, and a swap file of files
// records is signed as one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "store/swap_file.h"
#include "store/tree_search.h"
#include "store_fixture.h"

namespace {

StoreConfig FilesConfig(int32_t buffer_size_kb = kMinBufferSizeKb, StorageMode mode = kMemoryMode) {
  StoreConfig config{mode, buffer_size_kb, false, nullptr, nullptr};
  config.counts_files = true;
  return config;
}

// (last-file ordinal, files) of the numbered phrase n in the tree of slot.
std::pair<uint32_t, uint32_t> FileFieldsOf(const TestStore& t, uint32_t slot, uint64_t n) {
  TreeCheck check = CheckTree(t, slot);
  auto found = check.file_fields.find(PhraseText(n));
  EXPECT_NE(check.file_fields.end(), found) << "not in the tree: " << n;
  return found == check.file_fields.end() ? std::make_pair(0u, 0u) : found->second;
}

// A key met in files 1, 1, 2, a repeated listing, 3: after each phrase its
// stored count, last file and files, wherever the key lies in its LEAF.
TEST(FilesRecordTest, LastFileAndFilesFollowTheFilesOfEachPhrase) {
  const uint32_t ordinals[] = {1, 1, 2, kRepeatedListing, 3};
  const struct {
    uint32_t count, last, files;
  } after[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 2}, {3, 2, 2}, {4, 3, 3}};
  const struct {
    const char* label;
    std::vector<uint64_t> others;  // stored first, from file 1
    uint64_t key;
    uint32_t key_field;  // where the key lies in the root
  } cases[] = {
      {"alone in the root", {}, 50, kKeySlot1},
      {"first key of two", {70}, 30, kKeySlot1},
      {"second key of two", {30}, 70, FilesLeaf::kKeySlot2},
      {"below a split root", {30, 50}, 70, kKeySlot1},
  };
  TestStore t(FilesConfig());
  uint32_t slot = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    slot++;
    for (uint64_t other : c.others) t.StoreFrom(other, slot, 1);
    for (size_t i = 0; i < sizeof ordinals / sizeof ordinals[0]; i++) {
      SCOPED_TRACE(i);
      t.StoreFrom(c.key, slot, ordinals[i]);
      TreeCheck check = CheckTree(t, slot);
      EXPECT_EQ(after[i].count, StoredCount(check, c.key));
      EXPECT_EQ(std::make_pair(after[i].last, after[i].files), FileFieldsOf(t, slot, c.key));
    }
    const uint64_t root = t.Root(slot);
    if (c.others.size() < 2) {
      EXPECT_EQ(static_cast<int64_t>(c.key), t.Key(root, c.key_field));
      EXPECT_EQ(3u, t.LastFile(root, c.key_field));
      EXPECT_EQ(3u, t.Files(root, c.key_field));
    }
    // The other keys kept their single file.
    for (uint64_t other : c.others) EXPECT_EQ(std::make_pair(1u, 1u), FileFieldsOf(t, slot, other));
  }
}

// The search finds a wide key as the counted search does: same outcome,
// same attempts; a key first met in a later file starts from that file.
TEST(FilesRecordTest, SearchCountsTheFileOfAFoundKey) {
  TestStore t(FilesConfig());
  const uint32_t slot = 900;
  for (uint64_t n : {30u, 70u}) t.StoreFrom(n, slot, 2);
  EXPECT_EQ(std::make_pair(2u, 1u), FileFieldsOf(t, slot, 70));
  FilesRecord probe = MakeFilesRecord(70, 5);
  const uint64_t attempts = t.stats.attempt_count;
  uint32_t depth = 0;
  ASSERT_EQ(kPhraseCounted, SearchTreeOf<FilesLeaf>(&t.store, probe.data(), t.Root(slot), &t.stats, &depth));
  EXPECT_EQ(1u, t.stats.attempt_count - attempts);
  EXPECT_EQ(std::make_pair(5u, 2u), FileFieldsOf(t, slot, 70));
  // The same file again adds nothing but the count.
  ASSERT_EQ(kPhraseCounted, SearchTreeOf<FilesLeaf>(&t.store, probe.data(), t.Root(slot), &t.stats, &depth));
  EXPECT_EQ(std::make_pair(5u, 2u), FileFieldsOf(t, slot, 70));
  EXPECT_EQ(2u, StoredCount(CheckTree(t, slot), 70));
}

// The files stop at kFilesLimit while the last file still moves; the count
// saturates on its own.
TEST(FilesRecordTest, FilesSaturateAtTheLimit) {
  TestStore t(FilesConfig());
  const uint32_t slot = 77;
  t.StoreFrom(30, slot, 1);
  t.StoreFrom(70, slot, 1);
  const uint64_t root = t.Root(slot);
  for (uint32_t key_field : {kKeySlot1, FilesLeaf::kKeySlot2}) {
    SCOPED_TRACE(key_field);
    const uint64_t key = key_field == kKeySlot1 ? 30 : 70;
    t.SetFiles(root, key_field, kFilesLimit - 1);
    t.SetCount(root, key_field, kCountLimit - 1);
    t.StoreFrom(key, slot, 2);
    EXPECT_EQ(kFilesLimit, t.Files(root, key_field));
    EXPECT_EQ(kCountLimit, t.Count(root, key_field));
    t.StoreFrom(key, slot, 3);
    EXPECT_EQ(kFilesLimit, t.Files(root, key_field));
    EXPECT_EQ(3u, t.LastFile(root, key_field));
    EXPECT_EQ(kCountLimit, t.Count(root, key_field));
  }
}

// Key n first appears in file n / 16 + 1 and then in every later file of
// four, with a repeated listing of all between the files; the new keys of
// each file split LEAFs full of keys that already hold several files.
TEST(FilesRecordTest, SplitsMoveWideKeysWithTheirFileFields) {
  constexpr uint64_t kPerFile = 16;
  constexpr uint32_t kFiles = 4;
  TestStore t(FilesConfig());
  const uint32_t slot = 4321;
  std::mt19937 shuffle(7);
  for (uint32_t file = 1; file <= kFiles; file++) {
    std::vector<uint64_t> keys(kPerFile * file);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), shuffle);
    for (uint64_t n : keys) t.StoreFrom(n * 3, slot, file);
    for (uint64_t n : keys) t.StoreFrom(n * 3, slot, kRepeatedListing);
  }
  TreeCheck check = CheckTree(t, slot);
  EXPECT_GE(HeightOf(check), 4) << "inner splits";
  ASSERT_EQ(kPerFile * kFiles, check.file_fields.size());
  for (uint64_t n = 0; n < kPerFile * kFiles; n++) {
    const uint32_t first = static_cast<uint32_t>(n / kPerFile) + 1;
    EXPECT_EQ(std::make_pair(kFiles, kFiles - first + 1), check.file_fields[PhraseText(n * 3)]) << n;
    EXPECT_EQ(2 * (kFiles - first + 1) - 1, StoredCount(check, n * 3)) << n;
  }
}

// The shaken lines of wide keys: the counted store's lines, in their
// order, each with its files after the count.
TEST(FilesRecordTest, ShakenLinesCarryTheFilesInTheCountedOrder) {
  TestStore wide(FilesConfig());
  TestStore counted;
  const std::vector<std::pair<uint64_t, uint32_t>> phrases = {
      {50, 1}, {20, 1}, {80, 2}, {20, 2}, {20, 3}, {10, 3}, {65, 3}, {50, kRepeatedListing},
      {95, 4}, {80, 4}, {80, 5}, {33, 5}, {20, 6}};
  const std::vector<uint32_t> slots = {11, 12};
  for (uint32_t slot : slots) {
    for (const auto& phrase : phrases) {
      wide.StoreFrom(phrase.first + slot, slot, phrase.second);
      counted.Store(phrase.first + slot, slot);
    }
  }
  const std::vector<std::string> lines = ShakeSlotsAs(&wide, slots, kFilesLines);
  const std::vector<std::string> plain = ShakeSlots(&counted, slots);
  ASSERT_EQ(plain.size(), lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(plain[i], lines[i].substr(0, kCountFieldLength + 1) +
                            lines[i].substr(2 * (kCountFieldLength + 1))) << i;
  }
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "0,000,004\t0,000,004\t" + PhraseText(20 + 11)));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "0,000,003\t0,000,003\t" + PhraseText(80 + 12)));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "0,000,002\t0,000,001\t" + PhraseText(50 + 12)));
}

// A swap file of files records carries their signature and 242-byte LEAFs.
TEST(FilesRecordTest, SwapFileOfFilesRecordsIsSignedAsOne) {
  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  WorkingDirectory working(directory.path());
  ASSERT_TRUE(working.ok());
  const std::string swap_name = directory.File(kSwapFileName);
  {
    TestStore t(FilesConfig(kMinBufferSizeKb, kSwapMode));
    t.StoreFrom(1, 5, 1);
    t.StoreFrom(2, 6, 2);
    t.StoreFrom(2, 6, 3);
  }
  const std::string file = ReadWholeFile(swap_name);
  ASSERT_EQ(1047566u, file.size());
  EXPECT_EQ(std::string("QUILLFINCHISF\x1A"), file.substr(0, 14));
  const std::string second = file.substr(14 + FilesLeaf::kLeafSize, FilesLeaf::kLeafSize);
  EXPECT_EQ(PhraseText(2), second.substr(kKeySlot1, kPhraseLength));
  const auto field = [&second](uint32_t at) {
    return DecodeLittleEndian<uint32_t>(reinterpret_cast<const uint8_t*>(second.data()) + kKeySlot1 + at);
  };
  EXPECT_EQ(1u, field(kKeyCountField));
  EXPECT_EQ(3u, field(kLastFileField));
  EXPECT_EQ(2u, field(kFilesField));
}

}  // namespace
