// What the tests of the store's parts share (the routines are in
// store_fixture.cpp): phrases numbered so that their order is the order of
// their numbers, a pass's store set up and released around a test,
// temporary folders and files, a phrase writer on a fresh file, an
// independent check of a B-tree of order 3, and a lowered address-space
// limit. A store may hold either width of record (store/leaf_format.h):
// the counted one, or the files record whose phrases carry the ordinal of
// the file they were read from.
#ifndef QUILLFINCH_TESTS_STORE_FIXTURE_H
#define QUILLFINCH_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "extract/block_window.h"
#include "output/phrase_writer.h"
#include "output/tree_shaking.h"
#include "store/leaf_store.h"
#include "store/tree_insert.h"

// ---- Phrases numbered so that their order is the order of their numbers --

using Record = std::array<uint8_t, kPhraseCountRecordSize>;

// The phrase record of the block whose last 8 bytes are n, big-endian.
Record MakeRecord(uint64_t n);
// Its phrase text alone.
std::string PhraseText(uint64_t n);

// The files record's phrase record of the same block, read from the file
// of the given ordinal (kRepeatedListing for a repeated listing): one file.
using FilesRecord = std::array<uint8_t, kPhraseFilesRecordSize>;
FilesRecord MakeFilesRecord(uint64_t n, uint32_t ordinal);

constexpr int64_t kEmpty = -1;
constexpr int64_t kNotOurs = -2;

// The number of a phrase text made by MakeRecord; kNotOurs for other text.
int64_t NumberOfText(const std::string& text);

// ---- What the store reports --------------------------------------------

// A report sink that keeps every event, for the set-up's announcements.
struct RecordingSink {
  std::vector<ReportEvent> events;
  ReportSink sink{this, [](void* context, const ReportEvent& event) {
                    static_cast<RecordingSink*>(context)->events.push_back(event);
                  }};
};

// The allocation events as "kind value" lines, in order.
std::vector<std::string> AllocationLines(const std::vector<ReportEvent>& events);

// ---- A pass's store ------------------------------------------------------

// A store set up as config says (both set-ups expected to succeed) and
// released, expected without failure, at the end of its life.
class TestStore {
 public:
  explicit TestStore(int32_t buffer_size_kb = kMinBufferSizeKb, StorageMode mode = kMemoryMode)
      : TestStore(StoreConfig{mode, buffer_size_kb, false, nullptr, nullptr}) {}
  explicit TestStore(const StoreConfig& config);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // Stores the numbered phrase n in slot, times times.
  void Store(uint64_t n, uint32_t slot, int times = 1);
  // Files record: stores phrase n in slot as read from the file of ordinal.
  void StoreFrom(uint64_t n, uint32_t slot, uint32_t ordinal);
  uint64_t Root(uint32_t slot) const { return ReadSlot(&store, slot); }
  const uint8_t* Leaf(uint64_t offset) const { return LeafAt(&store, offset); }
  uint64_t Child(uint64_t offset, uint32_t field) const { return ChildOffset(Leaf(offset), field); }
  // The number of the key in a key slot, kEmpty when the slot is empty.
  int64_t Key(uint64_t offset, uint32_t key_field) const;
  uint32_t Count(uint64_t offset, uint32_t key_field) const { return KeyCount(Leaf(offset), key_field); }
  // Files record: the key slot's last-file ordinal and files.
  uint32_t LastFile(uint64_t offset, uint32_t key_field) const {
    return DecodeLittleEndian<uint32_t>(Leaf(offset) + key_field + kLastFileField);
  }
  uint32_t Files(uint64_t offset, uint32_t key_field) const {
    return KeyFiles(Leaf(offset) + key_field);
  }
  void SetFiles(uint64_t offset, uint32_t key_field, uint32_t files) {
    EncodeLittleEndian<uint32_t>(store.arena_base + offset + key_field + kFilesField, files);
  }
  void SetCount(uint64_t offset, uint32_t key_field, uint32_t count) {
    EncodeLittleEndian<uint32_t>(store.arena_base + offset + key_field + kKeyCountField, count);
  }
  // Leaves exactly remaining bytes between the next free position and the
  // arena end.
  void LeaveBytes(uint64_t remaining) { store.next_free = store.arena_end - remaining; }
  // Every LEAF taken so far, in arena order.
  std::vector<uint64_t> TakenLeaves() const;

  LeafStore store;
  PassStats stats{};
  RecordingSink recorder;
  Status table_status, arena_status;
};

// Fills the arena with new ROOT LEAFs, one slot each, until it is full;
// returns how many it took.
uint32_t FillArenaWithRoots(TestStore* t);

// A chain of one-key LEAFs, each the second child of the one before, with
// the keys 0, 1, 2, ... from the top; returns their offsets.
std::vector<uint64_t> BuildChain(TestStore* t, uint32_t length);
constexpr int32_t kChainBufferSizeKb = 6000;  // room for 27,185 LEAFs

// ---- Files ---------------------------------------------------------------

// A fresh directory under the test's temporary directory; the files named
// through File() and the directory are removed at the end of its life.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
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
  explicit WorkingDirectory(const std::string& path);
  ~WorkingDirectory();
  bool ok() const { return !previous_.empty(); }

 private:
  std::string previous_;
};

// The file's bytes; none when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The lines of OutFile without their CR LF; every line must end in CR LF
// and have the length of its form.
std::vector<std::string> SplitLines(const std::string& text, LineForm form);
inline std::vector<std::string> SplitLines(const std::string& text, bool counted) {
  return SplitLines(text, LineFormOf(counted, false));
}

// A phrase writer on a fresh file of a temporary directory, written at
// offsets from 0; Text() flushes it and gives the file's bytes.
class WriterFile {
 public:
  explicit WriterFile(bool counted) : WriterFile(LineFormOf(counted, false)) {}
  explicit WriterFile(LineForm form);
  ~WriterFile();
  WriterFile(const WriterFile&) = delete;
  WriterFile& operator=(const WriterFile&) = delete;

  std::string Text();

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
                                    bool counted = true);
std::vector<std::string> ShakeSlot(TestStore* t, uint32_t slot, bool counted = true);
// The same in a given line form (the files form for a files record).
std::vector<std::string> ShakeSlotsAs(TestStore* t, const std::vector<uint32_t>& slots,
                                      LineForm form);

// A counted line of the numbered phrase n with the count text given.
std::string CountedLine(const char* count, uint64_t n);

// ---- An independent check of the B-tree of order 3 -----------------------

struct TreeCheck {
  std::set<int> bottom_depths;
  uint64_t leaves = 0;
  std::map<std::string, uint32_t> counts;  // key text -> stored count
  // Files record: key text -> (last-file ordinal, files).
  std::map<std::string, std::pair<uint32_t, uint32_t>> file_fields;
};

// Checks the tree at root: every LEAF holds one or two keys of phrase text,
// in order between the keys above it, every key once; a LEAF has no
// children or one more than it has keys (a one-key LEAF's third child is
// never looked at); all bottom LEAFs lie at one depth. The store's width
// says where the second key slot lies.
TreeCheck CheckTreeAt(const LeafStore* store, uint64_t root);
TreeCheck CheckTree(const TestStore& t, uint32_t slot);

// The height of a checked tree.
int HeightOf(const TreeCheck& check);

// The stored count of the numbered phrase n in a checked tree.
uint32_t StoredCount(const TreeCheck& check, uint64_t n);

// ---- The address space ---------------------------------------------------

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

// The address space the process has mapped (VmSize); 0 when it cannot be
// read.
uint64_t MappedBytes();

// Lowers the process's address-space limit for its lifetime.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(uint64_t bytes);
  ~AddressSpaceLimit();
  // Puts the limit back now.
  void Restore();
  bool ok() const { return set_; }

 private:
  struct rlimit previous_;
  bool set_ = false;
};

#endif
