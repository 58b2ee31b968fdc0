// Tests of the store as a whole (store/leaf_store.h): the set-up of a pass's
// hash table and memory arena and what it reports, the arena's capacity,
// how a fixed arena that is full ends an insertion, and the key property of
// the store over the 32 passes of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "cli/number_format.h"
#include "engine/quillfinch_engine.h"
#include "extract/block_hash.h"

#include "store_fixture.h"

namespace {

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


TEST(StoreSetUpTest, ArenaOfTheSmallestBufferSizeHolds4635Leaves) {
  TestStore t;
  EXPECT_EQ(4635u, FillArenaWithRoots(&t));
  EXPECT_EQ(4635u, t.stats.distinct_count);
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
      t.LeaveBytes(CountLeaf::kLeafSize * (taken + 1));
      Record record = MakeRecord(c.phrase);
      EXPECT_FALSE(StorePhrase(&t.store, record.data(), slot, &t.stats));
      EXPECT_EQ(kStatusArenaFull, t.store.failure.code);
      EXPECT_EQ(c.distinct_at_failure, t.stats.distinct_count);
      EXPECT_EQ(t.store.arena_end - CountLeaf::kLeafSize, t.store.next_free) << "every LEAF with room was taken";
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
    t.LeaveBytes(CountLeaf::kLeafSize * c.leaves_needed + 1);
    t.Store(c.phrase, slot);
    EXPECT_EQ(kStatusOk, t.store.failure.code);
    EXPECT_EQ(t.store.arena_end - 1, t.store.next_free);
    EXPECT_EQ(c.keys.size() + 2, t.stats.distinct_count);
    TreeCheck check = CheckTree(t, slot);
    EXPECT_EQ(c.keys.size() + 1, check.counts.size());
  }
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The lines of OutFile without their CR LF; every line must end in CR LF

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
