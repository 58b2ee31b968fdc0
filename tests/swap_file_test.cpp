// Tests of the swap file (store/swap_file.h): its bytes after a pass, its
// making anew by every set-up, its positioned I/O, and a self-sizing file's
// growth inside and past the address space reserved for its mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "store_fixture.h"

namespace {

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
    EXPECT_EQ(123456, t.Key(t.Root(7), CountLeaf::kKeySlot2));
  }
  const std::string file = ReadWholeFile(swap_name);
  ASSERT_EQ(1047566u, file.size());
  EXPECT_EQ(std::string("QUILLFINCHISH\x1A"), file.substr(0, 14));
  // The LEAFs lie at 14, 240, 466, ...: their first key and its NUL.
  for (uint32_t i : {0u, 1u, 2u, 4634u}) {
    const size_t leaf = 14 + size_t(i) * CountLeaf::kLeafSize;
    EXPECT_EQ(PhraseText(i), file.substr(leaf + kKeySlot1, kPhraseLength)) << "LEAF " << i;
    EXPECT_EQ('\0', file[leaf + kKeySlot1 + kPhraseLength]);
  }
  EXPECT_EQ(PhraseText(123456), file.substr(14 + 7 * CountLeaf::kLeafSize + CountLeaf::kKeySlot2, kPhraseLength));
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
    const size_t leaf = kSwapSignatureSize + size_t(n) * CountLeaf::kLeafSize;
    ASSERT_LE(leaf + CountLeaf::kLeafSize, file.size());
    EXPECT_EQ(PhraseText(n), file.substr(leaf + kKeySlot1, kPhraseLength)) << "LEAF " << n;
  }
}

}  // namespace
