#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/number_format.h"
#include "engine/quillfinch_engine.h"
#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "output/phrase_writer.h"
#include "output/tree_shaking.h"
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

// ---- What the store reports --------------------------------------------

// A report sink that keeps every event, for the set-up's announcements.
struct RecordingSink {
  std::vector<ReportEvent> events;
  ReportSink sink{this, [](void* context, const ReportEvent& event) {
                    static_cast<RecordingSink*>(context)->events.push_back(event);
                  }};
};

// The allocation events as "kind value" lines, in order.
std::vector<std::string> AllocationLines(const std::vector<ReportEvent>& events) {
  std::vector<std::string> lines;
  for (const ReportEvent& event : events) {
    switch (event.kind) {
      case kReportHashAllocating: lines.push_back("hash " + std::to_string(event.value)); break;
      case kReportMemoryAllocating: lines.push_back("memory " + std::to_string(event.value)); break;
      case kReportSwapAllocating: lines.push_back("swap " + std::to_string(event.value)); break;
      case kReportAllocated: lines.push_back("allocated"); break;
      default: lines.push_back("other " + std::to_string(event.kind)); break;
    }
  }
  return lines;
}

// ---- A pass's store ------------------------------------------------------

class TestStore {
 public:
  explicit TestStore(int32_t buffer_size_kb = kMinBufferSizeKb, StorageMode mode = kMemoryMode)
      : TestStore(StoreConfig{mode, buffer_size_kb, false, nullptr, nullptr}) {}
  explicit TestStore(const StoreConfig& config) {
    InitStore(&store);
    table_status = SetUpHashTable(&store, &recorder.sink);
    arena_status = SetUpArena(&store, &config, &recorder.sink);
    EXPECT_EQ(kStatusOk, table_status.code);
    EXPECT_EQ(kStatusOk, arena_status.code);
  }
  ~TestStore() { EXPECT_EQ(kStatusOk, ReleaseStore(&store).code); }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  void Store(uint64_t n, uint32_t slot, int times = 1) {
    Record record = MakeRecord(n);
    for (int i = 0; i < times; i++) {
      ASSERT_TRUE(StorePhrase(&store, record.data(), slot, &stats)) << "phrase " << n;
    }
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

  LeafStore store;
  PassStats stats{};
  RecordingSink recorder;
  Status table_status, arena_status;
};

// ---- Files ---------------------------------------------------------------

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

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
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

// A phrase writer on a fresh file of a temporary directory, written at
// offsets from 0; Text() flushes it and gives the file's bytes.
class WriterFile {
 public:
  explicit WriterFile(bool counted) : buffer_(new char[kWriterBufferSize]) {
    EXPECT_TRUE(directory_.ok());
    name_ = directory_.File("phrases.txt");
    descriptor_ = open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(descriptor_, 0) << name_;
    OpenPhraseWriter(&writer, descriptor_, name_.c_str(), counted, true, 0, buffer_.get(), nullptr);
  }
  ~WriterFile() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  WriterFile(const WriterFile&) = delete;
  WriterFile& operator=(const WriterFile&) = delete;

  std::string Text() {
    EXPECT_TRUE(FlushPhraseLines(&writer));
    return ReadWholeFile(name_);
  }

  PhraseWriter writer;

 private:
  TempDirectory directory_;
  std::unique_ptr<char[]> buffer_;
  std::string name_;
  int descriptor_ = -1;
};

// Shakes the trees of the slots, in order, into one fresh OutFile and
// returns its lines.
std::vector<std::string> ShakeSlots(TestStore* t, const std::vector<uint32_t>& slots,
                                    bool counted = true) {
  WriterFile file(counted);
  for (uint32_t slot : slots) EXPECT_TRUE(ShakeTree(&t->store, t->Root(slot), &file.writer, &t->stats));
  return SplitLines(file.Text(), counted);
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
  std::map<std::string, uint32_t> counts;  // key text -> stored count
};

bool IsPhraseText(const uint8_t* key) {
  for (int i = 0; i < kPhraseLength; i++) {
    const uint8_t c = key[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return key[kPhraseLength] == 0;
}

// Walks the tree below offset, checking that every LEAF holds one or two
// keys of phrase text, that the keys lie in order between the open bounds
// (low, high) (null: unbounded), and that a LEAF has no children or one
// more than it has keys; a one-key LEAF's third child is never looked at.
void CheckSubtree(const LeafStore* store, uint64_t offset, int depth, const std::string* low,
                  const std::string* high, TreeCheck* check) {
  ASSERT_NE(0u, offset);
  ASSERT_LT(depth, 64) << "tree too deep, a cycle?";
  ASSERT_LT(offset, store->next_free) << "a child outside the LEAFs taken";
  check->leaves++;
  uint8_t leaf[kLeafSize];
  ReadLeaf(store, offset, leaf);
  ASSERT_FALSE(KeySlotEmpty(leaf, kKeySlot1)) << "key slot 1 of LEAF " << offset;
  ASSERT_TRUE(IsPhraseText(leaf + kKeySlot1)) << "LEAF " << offset;
  const std::string key1(reinterpret_cast<const char*>(leaf + kKeySlot1), kPhraseLength);
  const bool two_keys = !KeySlotEmpty(leaf, kKeySlot2);
  std::string key2;
  if (two_keys) {
    ASSERT_TRUE(IsPhraseText(leaf + kKeySlot2)) << "LEAF " << offset;
    key2.assign(reinterpret_cast<const char*>(leaf + kKeySlot2), kPhraseLength);
  }
  const std::string& last = two_keys ? key2 : key1;
  if (low != nullptr) {
    EXPECT_LT(*low, key1);
  }
  if (two_keys) {
    EXPECT_LT(key1, key2);
  }
  if (high != nullptr) {
    EXPECT_LT(last, *high);
  }
  const uint32_t count1 = DecodeLittleEndian<uint32_t>(leaf + kKeySlot1 + kKeyCountField);
  EXPECT_TRUE(check->counts.emplace(key1, count1).second) << "twice: " << key1;
  if (two_keys) {
    const uint32_t count2 = DecodeLittleEndian<uint32_t>(leaf + kKeySlot2 + kKeyCountField);
    EXPECT_TRUE(check->counts.emplace(key2, count2).second) << "twice: " << key2;
  }
  const uint64_t first = ChildOffset(leaf, kFirstChild);
  const uint64_t second = ChildOffset(leaf, kSecondChild);
  const uint64_t third = ChildOffset(leaf, kThirdChild);
  if (first == 0) {
    EXPECT_EQ(0u, second) << "bottom LEAF " << offset;
    EXPECT_EQ(0u, third) << "bottom LEAF " << offset;
    check->bottom_depths.insert(depth);
    return;
  }
  ASSERT_NE(0u, second) << "inner LEAF " << offset;
  CheckSubtree(store, first, depth + 1, low, &key1, check);
  if (!two_keys) {
    CheckSubtree(store, second, depth + 1, &key1, high, check);
  } else {
    ASSERT_NE(0u, third) << "inner LEAF " << offset;
    CheckSubtree(store, second, depth + 1, &key1, &key2, check);
    CheckSubtree(store, third, depth + 1, &key2, high, check);
  }
}

TreeCheck CheckTreeAt(const LeafStore* store, uint64_t root) {
  TreeCheck check;
  CheckSubtree(store, root, 1, nullptr, nullptr, &check);
  EXPECT_EQ(1u, check.bottom_depths.size()) << "bottom LEAFs at different depths";
  return check;
}

TreeCheck CheckTree(const TestStore& t, uint32_t slot) { return CheckTreeAt(&t.store, t.Root(slot)); }

int HeightOf(const TreeCheck& check) {
  return check.bottom_depths.empty() ? 0 : *check.bottom_depths.begin();
}

// The stored count of the numbered phrase n in a checked tree.
uint32_t StoredCount(const TreeCheck& check, uint64_t n) {
  auto found = check.counts.find(PhraseText(n));
  EXPECT_NE(check.counts.end(), found) << "not in the tree: " << n;
  return found == check.counts.end() ? UINT32_MAX : found->second;
}

// ---- Set-up ------------------------------------------------------------

TEST(StoreSetUpTest, MemoryArenaAndHashTableArePlacedZeroedAndAnnounced) {
  {
    TestStore t;
    EXPECT_EQ((std::vector<std::string>{"hash 134217793", "allocated", "memory 1047631", "allocated"}),
              AllocationLines(t.recorder.events));
    EXPECT_EQ(kMemoryMode, t.store.mode);
    EXPECT_EQ(kMinBufferSizeKb, t.store.buffer_size_kb);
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
    EXPECT_EQ((std::vector<std::string>{"hash 134217793", "allocated", "swap 1047566", "allocated"}),
              AllocationLines(t.recorder.events));
    EXPECT_EQ(kSwapMode, t.store.mode);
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

// Where the swap file cannot be mapped, its LEAFs are read and written in
// place with positioned I/O; the same phrases leave the same file bytes.
TEST(StoreSetUpTest, SwapFileReachedWithoutAMappingHoldsTheSameBytes) {
  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  WorkingDirectory working(directory.path());
  ASSERT_TRUE(working.ok());
  const std::string swap_name = directory.File(kSwapFileName);
  std::string files[2];
  for (int mapped = 0; mapped < 2; mapped++) {
    SCOPED_TRACE(mapped ? "mapped" : "positioned I/O");
    {
      TestStore t(kMinBufferSizeKb, kSwapMode);
      ASSERT_NE(nullptr, t.store.arena_base);
      if (!mapped) {
        ASSERT_EQ(0, munmap(t.store.arena_base, t.store.arena_size));
        t.store.arena_base = nullptr;
      }
      for (uint64_t n = 1; n <= 40; n++) t.Store(n * 7919 % 1000, 5, 1 + static_cast<int>(n % 3));
      TreeCheck check = CheckTree(t, 5);
      EXPECT_EQ(40u, check.counts.size());
      EXPECT_EQ(1u, StoredCount(check, 7919 % 1000));
      EXPECT_EQ(kStatusOk, t.store.failure.code);
    }
    files[mapped] = ReadWholeFile(swap_name);
  }
  EXPECT_EQ(1047566u, files[0].size());
  EXPECT_TRUE(files[0] == files[1]) << "the two ways of reaching the swap file differ";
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
  EXPECT_EQ(6u, StoredCount(check, 500));
  EXPECT_EQ(0u, StoredCount(check, 400));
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
    bool found;            // counted; otherwise missing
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
    const SearchOutcome outcome = SearchTree(&t.store, probe.data(), t.Root(slot), &t.stats, &depth);
    ASSERT_EQ(c.found ? kPhraseCounted : kPhraseMissing, outcome);
    const bool found = outcome == kPhraseCounted;
    EXPECT_EQ(c.attempts, t.stats.attempt_count - attempts_before);
    EXPECT_EQ(distinct_before, t.stats.distinct_count);
    if (found) {
      TreeCheck check = CheckTree(t, slot);
      EXPECT_EQ(1u, StoredCount(check, c.probe));
      continue;
    }
    ASSERT_EQ(c.depth, depth);
    EXPECT_EQ(t.Root(slot), t.store.stack.search[0].leaf);
    EXPECT_EQ(c.child_field, t.store.stack.search[depth - 1].child_field);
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

TEST(ArenaFullTest, FixedArenaRefusesTheLeafItHasNoRoomForWithAnArenaFullStatus) {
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
      Record record = MakeRecord(c.phrase);
      EXPECT_FALSE(StorePhrase(&t.store, record.data(), slot, &t.stats));
      EXPECT_EQ(kStatusArenaFull, t.store.failure.code);
      EXPECT_EQ(c.distinct_at_failure, t.stats.distinct_count);
      EXPECT_EQ(t.store.arena_end - kLeafSize, t.store.next_free) << "every LEAF with room was taken";
      // What the arena-full report is made of.
      EXPECT_EQ(1047631u, t.store.arena_size);
      EXPECT_EQ(kMinBufferSizeKb, t.store.buffer_size_kb);
      // The first failure is kept: a later refusal does not replace it.
      t.store.failure.detail = "first";
      EXPECT_FALSE(StorePhrase(&t.store, record.data(), slot + 2, &t.stats));
      EXPECT_STREQ("first", t.store.failure.detail);
    }
    // One byte more and the insertion completes.
    TestStore t;
    t.Store(999, other_slot);
    for (uint64_t key : c.keys) t.Store(key, slot);
    t.LeaveBytes(kLeafSize * c.leaves_needed + 1);
    t.Store(c.phrase, slot);
    EXPECT_EQ(kStatusOk, t.store.failure.code);
    EXPECT_EQ(t.store.arena_end - 1, t.store.next_free);
    EXPECT_EQ(c.keys.size() + 2, t.stats.distinct_count);
    TreeCheck check = CheckTree(t, slot);
    EXPECT_EQ(c.keys.size() + 1, check.counts.size());
  }
}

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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Lowers the process's address-space limit for its lifetime.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(uint64_t bytes) {
    if (getrlimit(RLIMIT_AS, &previous_) != 0) return;
    struct rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() {
    if (set_ && setrlimit(RLIMIT_AS, &previous_) != 0) ADD_FAILURE() << "cannot restore the limit";
  }
  bool ok() const { return set_; }

 private:
  struct rlimit previous_;
  bool set_ = false;
};

uint64_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long kb;
    if (sscanf(line.c_str(), "VmSize: %llu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

// A self-sizing swap file that grows past the address space it reserved is
// reached by positioned I/O from then on, with every LEAF in place.
TEST(ArenaFullTest, SwapFileGrownPastItsReservationIsReachedWithoutAMapping) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  WorkingDirectory working(directory.path());
  ASSERT_TRUE(working.ok());
  directory.File(kSwapFileName);
  constexpr uint32_t kRoots = 5000;  // more than the 4,635 LEAFs of the starting size
  const uint64_t mapped = MappedBytes();
  ASSERT_GT(mapped, 0u);
  // Room for the hash table and some 40 MiB: the reservation is halved to
  // 32 MiB or less, and the first growth goes past it.
  AddressSpaceLimit limit(mapped + kHashBlockBytes + (UINT64_C(40) << 20));
  ASSERT_TRUE(limit.ok());
  TestStore t(StoreConfig{kSwapMode, kMinBufferSizeKb, true, nullptr, nullptr});
  ASSERT_NE(nullptr, t.store.swap.reservation);
  EXPECT_LE(t.store.swap.reserved, UINT64_C(32) << 20);
  for (uint32_t n = 0; n < kRoots; n++) t.Store(n, n);
  EXPECT_EQ(kStatusOk, t.store.failure.code);
  EXPECT_EQ(nullptr, t.store.arena_base);
  EXPECT_EQ(nullptr, t.store.swap.reservation);
  EXPECT_EQ(UINT64_C(1047566) + (UINT64_C(64) << 20), t.store.arena_size);
  for (uint32_t n : {0u, 4634u, 4635u, kRoots - 1}) EXPECT_EQ(int64_t(n), t.Key(t.Root(n), kKeySlot1));
}

// Whether the page holding address is in the process's page table, from
// /proc/self/pagemap (bit 63 of the page's entry); false when the entry
// cannot be read.
bool PageMapped(const void* address, bool* readable) {
  constexpr uint64_t kPresentBit = UINT64_C(1) << 63;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  int map = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  const off_t place = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / page * sizeof entry);
  *readable = map >= 0 && pread(map, &entry, sizeof entry, place) == static_cast<ssize_t>(sizeof entry);
  if (map >= 0) close(map);
  return *readable && (entry & kPresentBit) != 0;
}

// A self-sizing swap file grows under its mapping: the pages the pass has
// written stay mapped (mapping the file anew would drop them, and the pass
// would fault each in again), and the LEAFs beyond the old end land in the
// file at their offsets.
TEST(ArenaFullTest, SwapFileGrowsWithoutDroppingThePagesWritten) {
  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  WorkingDirectory working(directory.path());
  ASSERT_TRUE(working.ok());
  const std::string swap_name = directory.File(kSwapFileName);
  constexpr uint32_t kStartingLeaves = 4635;
  constexpr uint32_t kRoots = 5000;
  {
    TestStore t(StoreConfig{kSwapMode, kMinBufferSizeKb, true, nullptr, nullptr});
    ASSERT_NE(nullptr, t.store.swap.reservation);
    const uint64_t starting_size = t.store.arena_size;
    for (uint32_t n = 0; n < kRoots; n++) t.Store(n, n);
    ASSERT_EQ(kStatusOk, t.store.failure.code);
    ASSERT_EQ(starting_size + (UINT64_C(64) << 20), t.store.arena_size) << "one growth";
    ASSERT_EQ(t.store.swap.reservation, t.store.arena_base);
    // Only new LEAFs were written since the growth: every page of the
    // starting size was written before it and must still be mapped.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t dropped = 0;
    for (uint64_t offset = 0; offset < starting_size; offset += page) {
      bool readable = false;
      if (!PageMapped(t.store.arena_base + offset, &readable)) dropped++;
      if (!readable) GTEST_SKIP() << "the page table cannot be read";
    }
    EXPECT_EQ(0u, dropped) << "pages of " << (starting_size + page - 1) / page;
    for (uint32_t n : {0u, kStartingLeaves - 1, kStartingLeaves, kRoots - 1}) {
      EXPECT_EQ(int64_t(n), t.Key(t.Root(n), kKeySlot1));
    }
  }
  const std::string file = ReadWholeFile(swap_name);
  EXPECT_EQ(std::string("QUILLFINCHISH\x1A"), file.substr(0, kSwapSignatureSize));
  for (uint32_t n : {0u, kStartingLeaves - 1, kStartingLeaves, kRoots - 1}) {
    const size_t leaf = kSwapSignatureSize + size_t(n) * kLeafSize;
    ASSERT_LE(leaf + kLeafSize, file.size());
    EXPECT_EQ(PhraseText(n), file.substr(leaf + kKeySlot1, kPhraseLength)) << "LEAF " << n;
  }
}

// ---- Paths deeper than the tree stack -----------------------------------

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

constexpr int32_t kChainBufferSizeKb = 6000;  // room for 27,185 LEAFs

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
      ASSERT_EQ(kSearchFailed, outcome);
      EXPECT_EQ(kStatusSearchStackFull, t.store.failure.code);
    }
  }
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
    const std::vector<int64_t> keys = KeysOfLines(SplitLines(file.Text(), true));
    if (c.fits) {
      ASSERT_TRUE(shaken);
      EXPECT_EQ(kStatusOk, t.store.failure.code);
      EXPECT_EQ(c.chain_length, t.stats.highest_stack_depth);
      // The deepest LEAF comes out first.
      ASSERT_EQ(c.chain_length, keys.size());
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
      EXPECT_EQ(entry.second - 1, StoredCount(check, static_cast<uint64_t>(entry.first))) << entry.first;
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

// ---- The key property over the 32 passes of a run -------------------------

// Blocks of one shape, a fixed text and a 4-byte big-endian counter, whose
// phrases all hash to one slot: the counters were found by hashing the
// blocks of counters 0, 1, 2, ... and keeping those that met the slot of
// counter 0. The test checks that they still do.
const uint32_t kForgedCounters[] = {
    0,        200613,   528384,   2228693,  3147398,  3675782,  4196503,  4724887,
    8388609,  8589220,  8916993,  12584584, 13112968, 13633689, 14162073, 17174492,
    17826388, 17827039, 18088858, 18354772, 18355423, 19271174, 25563099, 26214997,
    26743381, 28708360, 31460517, 31988901, 33751329, 33949118, 36767330, 37295714,
    37816435, 38344819, 42139936, 42337725, 52495040, 52890981, 53023424, 53544509,
    54072893, 56034347, 61014908, 68619302, 69535114, 70385880, 71305492, 71833876,
    77007911, 78056488, 78840907, 79759118, 79823062, 80287502, 84149731, 85068893,
    86117287, 92538338, 93457502, 95552528, 95554473, 96731309, 96734997, 101843519,
};

std::string ForgedBlock(uint32_t counter) {
  std::string block = "Forged block; all of them share a hash slot";
  block.resize(BB - 4, '.');
  for (int i = 3; i >= 0; i--) block.push_back(static_cast<char>(counter >> (8 * i)));
  return block;
}

// The phrase of 48 raw bytes: two upper-case hexadecimal digits a byte,
// high nibble first.
std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    const uint8_t byte = static_cast<uint8_t>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

uint32_t SlotOfPhrase(const std::string& phrase) {
  return HashPhrase(reinterpret_cast<const uint8_t*>(phrase.data()));
}

// The input of the run: random bytes across several read blocks, text whose
// lines repeat, the forged blocks (each of them one to four times, in rounds
// of a shuffled order) for one deep tree, a file too short for a window, an
// empty file, and the text once more, named twice in the list.
struct RunInput {
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  std::vector<std::string> listed;                         // in list order
};

RunInput MakeRunInput() {
  RunInput input;
  std::mt19937_64 random(20261222);
  std::string random_bytes(200 * 1024 + 333, '\0');
  for (char& byte : random_bytes) byte = static_cast<char>(random());
  std::string text;
  for (int i = 0; i < 400; i++) {
    text += "Repeated lines give repeated blocks; this is line " + std::to_string(i % 7) + ".\n";
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < sizeof kForgedCounters / sizeof kForgedCounters[0]; i++) order.push_back(i);
  std::shuffle(order.begin(), order.end(), random);
  std::string forged;
  for (size_t round = 0; round < 4; round++) {
    for (size_t i : order) {
      if (i % 4 >= round) forged += ForgedBlock(kForgedCounters[i]);
    }
  }
  input.files = {{"text.txt", text},
                 {"random.bin", random_bytes},
                 {"forged.bin", forged},
                 {"short.bin", std::string(BB - 1, 'x')},
                 {"empty.bin", ""}};
  input.listed = {"text.txt", "random.bin", "forged.bin", "short.bin", "empty.bin", "text.txt"};
  return input;
}

TEST(StoreKeyPropertyTest, ThePassesStoreEveryWindowOnceWithItsTrueCountInBalancedTrees) {
  const uint32_t forged_slot = SlotOfPhrase(HexOf(ForgedBlock(kForgedCounters[0])));
  for (uint32_t counter : kForgedCounters) {
    ASSERT_EQ(forged_slot, SlotOfPhrase(HexOf(ForgedBlock(counter)))) << "counter " << counter;
  }

  TempDirectory directory;
  ASSERT_TRUE(directory.ok());
  const RunInput input = MakeRunInput();
  std::map<std::string, std::string> contents;
  for (const auto& file : input.files) {
    WriteWholeFile(directory.File(file.first), file.second);
    contents[file.first] = file.second;
  }
  std::string list;
  for (const std::string& name : input.listed) list += directory.path() + "/" + name + "\n";
  const std::string list_name = directory.File("list");
  WriteWholeFile(list_name, list);

  // Every window of every listed file, counted directly.
  std::map<std::string, uint64_t> true_counts;
  for (const std::string& name : input.listed) {
    const std::string& bytes = contents[name];
    for (size_t k = 0; k + BB <= bytes.size(); k++) true_counts[bytes.substr(k, BB)]++;
  }

  const std::string out_name = directory.File("OutFile");
  const int out = open(out_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  FileLedger ledger;
  std::unordered_map<std::string, uint32_t> stored;  // phrase -> stored count, over all passes
  uint64_t pass_offsets[kPassCount + 1] = {0};
  int tallest = 0;
  for (uint32_t pass = 0; pass < kPassCount; pass++) {
    SCOPED_TRACE("pass index " + std::to_string(pass));
    std::unique_ptr<PassState> state(new PassState);
    const PassConfig config = {pass, list_name.c_str(), {kMemoryMode, 4096, false, nullptr, nullptr},
                               true, &ledger, nullptr, false, 0, kEveryCount};
    InitPass(state.get(), &config);
    ASSERT_EQ(kStatusOk, OpenPassList(state.get()).code);
    ASSERT_EQ(kStatusOk, SetUpPassStore(state.get(), nullptr).code);
    ASSERT_EQ(kStatusOk, ReadPassInput(state.get(), nullptr).code);

    // Every tree of the pass, before the shaking takes them apart.
    uint32_t trees = 0;
    uint64_t leaves = 0, keys = 0;
    for (uint32_t slot = pass << kPassShift; slot < (pass + 1) << kPassShift; slot++) {
      const uint64_t root = ReadSlot(&state->store, slot);
      if (root == 0) continue;
      TreeCheck check = CheckTreeAt(&state->store, root);
      if (HasFatalFailure()) return;
      trees++;
      leaves += check.leaves;
      keys += check.counts.size();
      tallest = std::max(tallest, HeightOf(check));
      for (const auto& key : check.counts) {
        ASSERT_EQ(slot, SlotOfPhrase(key.first)) << "a key in a slot it does not hash to";
        ASSERT_TRUE(stored.insert(key).second) << "stored by two passes: " << key.first;
      }
      if (slot == forged_slot) {
        for (uint32_t counter : kForgedCounters) {
          EXPECT_EQ(1u, check.counts.count(HexOf(ForgedBlock(counter)))) << counter;
        }
      }
    }
    EXPECT_EQ(keys, state->stats.distinct_count);

    const PassOutput output = {out, out_name.c_str(), true, pass_offsets[pass], nullptr};
    ASSERT_EQ(kStatusOk, ShakePassTrees(state.get(), &output, nullptr).code);
    EXPECT_EQ(trees, state->stats.tree_count);
    EXPECT_EQ(leaves, state->stats.leaf_count);
    EXPECT_EQ(2 * keys, state->stats.shake_count);
    EXPECT_EQ(keys * kCountedLineLength, PassOutputLength(state.get()));
    pass_offsets[pass + 1] = pass_offsets[pass] + PassOutputLength(state.get());
    ASSERT_EQ(kStatusOk, ReleasePass(state.get()).code);
  }
  close(out);
  EXPECT_GE(tallest, 4) << "the forged slot's 64 keys need four levels";

  // The trees held every window once, with its count less one.
  EXPECT_EQ(true_counts.size(), stored.size());
  for (const auto& window : true_counts) {
    auto found = stored.find(HexOf(window.first));
    ASSERT_NE(stored.end(), found) << "never stored: " << HexOf(window.first);
    EXPECT_EQ(window.second - 1, found->second) << found->first;
  }

  // OutFile holds every window once, each with its true count, in the lines
  // of the pass its slot belongs to.
  const std::string text = ReadWholeFile(out_name);
  ASSERT_EQ(pass_offsets[kPassCount], text.size());
  const std::vector<std::string> lines = SplitLines(text, true);
  std::unordered_set<std::string> written;
  uint32_t pass = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    while (pass_offsets[pass + 1] <= i * kCountedLineLength) pass++;
    const std::string phrase = lines[i].substr(kCountFieldLength + 1);
    ASSERT_EQ(pass, PassOfSlot(SlotOfPhrase(phrase))) << "line " << i;
    ASSERT_TRUE(written.insert(phrase).second) << "written twice: " << phrase;
    auto found = stored.find(phrase);
    ASSERT_NE(stored.end(), found) << "not a window of the input: " << phrase;
    NumberBuffer buffer;
    EXPECT_EQ(FormatPaddedGrouped(buffer, found->second + 1) + kCountTail,
              lines[i].substr(0, kCountFieldLength))
        << phrase;
  }
  EXPECT_EQ(true_counts.size(), written.size());
}

}  // namespace
