// The shared fixtures of the store's tests (see store_fixture.h).
#include "store_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Tests of the store name phrases by plain numbers, and these helpers turn a number into a record,
// store it and turn what is found back into a number. MakeRecord is the root of that: PhraseText,
// MakeFilesRecord and TestStore::Store build on it, and NumberOfText undoes it. The tree checks
// walk a slot's LEAFs and gather keys and counts in a TreeCheck, while the shake helpers write
// trees through a WriterFile and split its text into lines. The remaining classes change something
// outside the test, such as a folder, the working directory or a limit, and put it back when
// destroyed.
Record MakeRecord(uint64_t n) {
  uint8_t block[BB] = {};
  // The number goes in with its highest byte first, at the block's end, so that phrases sort as
  // their numbers do. For 0x1234 the last byte is 0x34 and the one before it 0x12, and the text
  // ends in 1234.
  for (int i = 0; i < 8; i++) block[BB - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  Record record;
  FormPhraseRecord(block, record.data());
  return record;
}

// The record of a phrase met in one file so far, the file numbered ordinal. What the counted
// record does not cover stays zero unless one of the two fields is written there.
FilesRecord MakeFilesRecord(uint64_t n, uint32_t ordinal) {
  Record counted = MakeRecord(n);
  FilesRecord record = {};
  memcpy(record.data(), counted.data(), counted.size());
  EncodeLittleEndian<uint32_t>(record.data() + kLastFileField, ordinal);
  EncodeLittleEndian<uint32_t>(record.data() + kFilesField, 1);
  return record;
}

std::string PhraseText(uint64_t n) {
  Record record = MakeRecord(n);
  return std::string(reinterpret_cast<const char*>(record.data()), kPhraseLength);
}

// The way back from PhraseText. A text counts as a test's own when it has the full length, begins
// with zeros and ends in 16 upper-case hex digits; lower case is refused. Numbers have to stay
// below 2^63 to come back unchanged through the signed result.
int64_t NumberOfText(const std::string& text) {
  if (text.size() != static_cast<size_t>(kPhraseLength)) return kNotOurs;
  if (text.compare(0, kPhraseLength - 16, std::string(kPhraseLength - 16, '0')) != 0) return kNotOurs;
  uint64_t n = 0;
  for (size_t i = kPhraseLength - 16; i < static_cast<size_t>(kPhraseLength); i++) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      // Each digit moves the earlier ones up by four bits: a text ending in 1F gives 1, then 1 *
      // 16 + 15 = 31.
      n = n * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      n = n * 16 + static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return kNotOurs;
    }
  }
  return static_cast<int64_t>(n);
}

std::vector<std::string> AllocationLines(const std::vector<ReportEvent>& events) {
  std::vector<std::string> lines;
  for (const ReportEvent& event : events) {
    switch (event.kind) {
      case kReportHashAllocating: lines.push_back("hash " + std::to_string(event.value)); break;
      case kReportMemoryAllocating: lines.push_back("memory " + std::to_string(event.value)); break;
      case kReportSwapAllocating: lines.push_back("swap " + std::to_string(event.value)); break;
      case kReportAllocated: lines.push_back("allocated"); break;
      // An event of another kind still gets a line, so that it upsets a test's comparison instead
      // of going unseen.
      default: lines.push_back("other " + std::to_string(event.kind)); break;
    }
  }
  return lines;
}

// A file that cannot be opened reads as empty text, with no failure reported.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the lines without their CR LF and checks on the way that each has the length its form
// prescribes, CR LF included. Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text, LineForm form) {
  std::vector<std::string> lines;
  const size_t length = PhraseLineLength(form);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // An unfinished last line is reported and left out; the break is needed because no further CR
    // LF would move start on.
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

// The trees go one after another into a single file, so the lines come in the order of slots. The
// flag serves as the line form, both for writing and for splitting.
std::vector<std::string> ShakeSlots(TestStore* t, const std::vector<uint32_t>& slots,
                                    bool counted) {
  WriterFile file(counted);
  for (uint32_t slot : slots) EXPECT_TRUE(ShakeTree(&t->store, t->Root(slot), &file.writer, &t->stats));
  return SplitLines(file.Text(), counted);
}

std::vector<std::string> ShakeSlot(TestStore* t, uint32_t slot, bool counted) {
  return ShakeSlots(t, {slot}, counted);
}

// Works as ShakeSlots does, for forms that a single flag cannot tell.
std::vector<std::string> ShakeSlotsAs(TestStore* t, const std::vector<uint32_t>& slots,
                                      LineForm form) {
  WriterFile file(form);
  for (uint32_t slot : slots) EXPECT_TRUE(ShakeTree(&t->store, t->Root(slot), &file.writer, &t->stats));
  return SplitLines(file.Text(), form);
}

// Gives the line as SplitLines returns it, without CR LF. The count is text, so any padding it
// needs must come from the caller.
std::string CountedLine(const char* count, uint64_t n) {
  return std::string(count) + "\t" + PhraseText(n);
}

// Whether key is 96 hex characters and a NUL.
static bool IsPhraseText(const uint8_t* key) {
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
// Built for each width of record.
template <typename Layout>
static void CheckSubtree(const LeafStore* store, uint64_t offset, int depth, const std::string* low,
                         const std::string* high, TreeCheck* check) {
  // A fatal assertion leaves just this call: the LEAFs below are skipped, while the callers go on
  // with their other children.
  ASSERT_NE(0u, offset);
  ASSERT_LT(depth, 64) << "tree too deep, a cycle?";
  // Checked before the LEAF is read, so that a wild offset is reported rather than followed.
  ASSERT_LT(offset, store->next_free) << "a child outside the LEAFs taken";
  check->leaves++;
  uint8_t leaf[Layout::kLeafSize];
  ReadLeaf<Layout>(store, offset, leaf);
  ASSERT_FALSE(KeySlotEmpty(leaf, kKeySlot1)) << "key slot 1 of LEAF " << offset;
  ASSERT_TRUE(IsPhraseText(leaf + kKeySlot1)) << "LEAF " << offset;
  const std::string key1(reinterpret_cast<const char*>(leaf + kKeySlot1), kPhraseLength);
  const bool two_keys = !KeySlotEmpty(leaf, Layout::kKeySlot2);
  std::string key2;
  if (two_keys) {
    ASSERT_TRUE(IsPhraseText(leaf + Layout::kKeySlot2)) << "LEAF " << offset;
    key2.assign(reinterpret_cast<const char*>(leaf + Layout::kKeySlot2), kPhraseLength);
  }
  if (Layout::kCountsFiles) {
    auto fields = [&leaf](uint32_t key_field) {
      return std::make_pair(DecodeLittleEndian<uint32_t>(leaf + key_field + kLastFileField),
                            KeyFiles(leaf + key_field));
    };
    check->file_fields[key1] = fields(kKeySlot1);
    if (two_keys) check->file_fields[key2] = fields(Layout::kKeySlot2);
  }
  // The LEAF's largest key, the one to hold against the upper bound.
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
  // emplace does not insert a key that is already there, so a phrase held by two LEAFs is caught
  // here.
  EXPECT_TRUE(check->counts.emplace(key1, count1).second) << "twice: " << key1;
  if (two_keys) {
    const uint32_t count2 = DecodeLittleEndian<uint32_t>(leaf + Layout::kKeySlot2 + kKeyCountField);
    EXPECT_TRUE(check->counts.emplace(key2, count2).second) << "twice: " << key2;
  }
  const uint64_t first = ChildOffset(leaf, kFirstChild);
  const uint64_t second = ChildOffset(leaf, kSecondChild);
  const uint64_t third = ChildOffset(leaf, kThirdChild);
  // No first child means a bottom LEAF. Here the third child must be 0 even when the LEAF has one
  // key; further up, a one-key LEAF's third child is passed over.
  if (first == 0) {
    EXPECT_EQ(0u, second) << "bottom LEAF " << offset;
    EXPECT_EQ(0u, third) << "bottom LEAF " << offset;
    check->bottom_depths.insert(depth);
    return;
  }
  ASSERT_NE(0u, second) << "inner LEAF " << offset;
  // This LEAF's keys become the bounds of its children. With keys 10 and 20 between the bounds 5
  // and 30, the children must lie in 5 to 10, 10 to 20 and 20 to 30. The bounds are pointers to
  // locals of this call, which outlive the calls below it.
  CheckSubtree<Layout>(store, first, depth + 1, low, &key1, check);
  if (!two_keys) {
    CheckSubtree<Layout>(store, second, depth + 1, &key1, high, check);
  } else {
    ASSERT_NE(0u, third) << "inner LEAF " << offset;
    CheckSubtree<Layout>(store, second, depth + 1, &key1, &key2, check);
    CheckSubtree<Layout>(store, third, depth + 1, &key2, high, check);
  }
}

TreeCheck CheckTreeAt(const LeafStore* store, uint64_t root) {
  TreeCheck check;
  if (store->counts_files) {
    CheckSubtree<FilesLeaf>(store, root, 1, nullptr, nullptr, &check);
  } else {
    CheckSubtree<CountLeaf>(store, root, 1, nullptr, nullptr, &check);
  }
  // The set must hold exactly one depth. It is empty when the walk stopped before reaching a
  // bottom LEAF, and that fails too.
  EXPECT_EQ(1u, check.bottom_depths.size()) << "bottom LEAFs at different depths";
  return check;
}

TreeCheck CheckTree(const TestStore& t, uint32_t slot) {
  return CheckTreeAt(&t.store, t.Root(slot));
}

// A root without children has height 1; 0 means that no bottom LEAF was reached.
int HeightOf(const TreeCheck& check) {
  return check.bottom_depths.empty() ? 0 : *check.bottom_depths.begin();
}

uint32_t StoredCount(const TreeCheck& check, uint64_t n) {
  auto found = check.counts.find(PhraseText(n));
  EXPECT_NE(check.counts.end(), found) << "not in the tree: " << n;
  // The failure above does not stop the test, so a missing phrase yields UINT32_MAX instead of a
  // read through the end iterator.
  return found == check.counts.end() ? UINT32_MAX : found->second;
}

// Stores phrase 0 in slot 0, phrase 1 in slot 1 and so on until the arena is full, and returns how
// many went in. The slots have to be empty beforehand: each phrase must then take the next free
// LEAF as its root.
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

// Links one-key LEAFs by hand, each the second child of the one before, to get a depth of exactly
// length. Storing phrases would not give this shape, and CheckTree would refuse it, as these LEAFs
// have a second child but no first.
std::vector<uint64_t> BuildChain(TestStore* t, uint32_t length) {
  std::vector<uint64_t> offsets;
  // All LEAFs are taken first, because each link needs the offset of the LEAF after it.
  for (uint32_t i = 0; i < length; i++) offsets.push_back(TakeLeaf(&t->store));
  for (uint32_t i = 0; i < length; i++) {
    Record key = MakeRecord(i);
    WriteKeySlot<CountLeaf>(&t->store, offsets[i], kKeySlot1, key.data());
    if (i + 1 < length) WriteChildOffset(&t->store, offsets[i], kSecondChild, offsets[i + 1]);
  }
  return offsets;
}

// The store is initialised before the table and the arena are set up in it. Both statuses are kept
// for the test to look at, and a failed one is reported without stopping the construction.
TestStore::TestStore(const StoreConfig& config) {
  InitStore(&store);
  table_status = SetUpHashTable(&store, &recorder.sink);
  arena_status = SetUpArena(&store, &config, &recorder.sink);
  EXPECT_EQ(kStatusOk, table_status.code);
  EXPECT_EQ(kStatusOk, arena_status.code);
}

TestStore::~TestStore() { EXPECT_EQ(kStatusOk, ReleaseStore(&store).code); }

void TestStore::StoreFrom(uint64_t n, uint32_t slot, uint32_t ordinal) {
  // The two widths of record must not mix: StorePhraseOf for FilesLeaf takes a files record, and
  // Store below guards the opposite case.
  ASSERT_TRUE(store.counts_files) << "a files record's phrase in a counted store";
  FilesRecord record = MakeFilesRecord(n, ordinal);
  ASSERT_TRUE(StorePhraseOf<FilesLeaf>(&store, record.data(), slot, &stats)) << "phrase " << n;
}

void TestStore::Store(uint64_t n, uint32_t slot, int times) {
  ASSERT_FALSE(store.counts_files) << "a counted phrase in a files record's store";
  Record record = MakeRecord(n);
  for (int i = 0; i < times; i++) {
    ASSERT_TRUE(StorePhrase(&store, record.data(), slot, &stats)) << "phrase " << n;
  }
}

// key_field is the key slot's offset within the LEAF. Emptiness is tested first, so kEmpty and
// kNotOurs stay apart; a text without its closing NUL counts as not ours.
int64_t TestStore::Key(uint64_t offset, uint32_t key_field) const {
  const uint8_t* leaf = Leaf(offset);
  if (KeySlotEmpty(leaf, key_field)) return kEmpty;
  if (leaf[key_field + kPhraseLength] != 0) return kNotOurs;
  return NumberOfText(std::string(reinterpret_cast<const char*>(leaf + key_field), kPhraseLength));
}

// LEAFs lie end to end from the arena's start, so stepping by their size finds them all. With a
// start of 100, a size of 50 and next_free at 200, the offsets are 100 and 150.
std::vector<uint64_t> TestStore::TakenLeaves() const {
  std::vector<uint64_t> offsets;
  for (uint64_t at = store.arena_start; at + store.leaf_size <= store.next_free; at += store.leaf_size) {
    offsets.push_back(at);
  }
  return offsets;
}

TempDirectory::TempDirectory() {
  std::string pattern = testing::TempDir() + "quillfinch_store_XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
  // own closing NUL. On failure path_ stays empty.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

// The files go first, as rmdir removes empty folders alone; a file that is not in files_ would
// keep the folder in place.
TempDirectory::~TempDirectory() {
  for (const std::string& file : files_) unlink(file.c_str());
  if (!path_.empty()) rmdir(path_.c_str());
}

// previous_ is set when both calls succeed, so the destructor goes back just when there was a
// move. The working directory belongs to the whole process, not to one thread.
WorkingDirectory::WorkingDirectory(const std::string& path) {
  char previous[4096];
  if (getcwd(previous, sizeof previous) != nullptr && chdir(path.c_str()) == 0) previous_ = previous;
}

WorkingDirectory::~WorkingDirectory() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return";
}

WriterFile::WriterFile(LineForm form) : buffer_(new char[kWriterBufferSize]) {
  EXPECT_TRUE(directory_.ok());
  name_ = directory_.File("phrases.txt");
  descriptor_ = open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(descriptor_, 0) << name_;
  // The writer is given the descriptor and bare pointers to the name and the buffer; all three are
  // members, so they last as long as the fixture.
  OpenPhraseWriter(&writer, descriptor_, name_.c_str(), form, true, 0,
                   buffer_.get(), nullptr);
}

WriterFile::~WriterFile() {
  if (descriptor_ >= 0) close(descriptor_);
}

// Lines may still wait in the buffer, so they are flushed before the file is read by name. The
// result is the whole text so far, not what came since the last call.
std::string WriterFile::Text() {
  EXPECT_TRUE(FlushPhraseLines(&writer));
  return ReadWholeFile(name_);
}

// The process's mapped size as Linux tells it, 2048 kB becoming 2097152 bytes; 0 where the line or
// the file is not found.
uint64_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long kb;
    if (sscanf(line.c_str(), "VmSize: %llu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

// Lowers the soft limit and leaves the hard one alone, so that the process may raise it again
// without privileges. bytes covers the whole address space, including what is mapped already.
AddressSpaceLimit::AddressSpaceLimit(uint64_t bytes) {
  if (getrlimit(RLIMIT_AS, &previous_) != 0) return;
  struct rlimit lowered = previous_;
  lowered.rlim_cur = bytes;
  set_ = setrlimit(RLIMIT_AS, &lowered) == 0;
}

AddressSpaceLimit::~AddressSpaceLimit() { Restore(); }

// May be called before the destructor, for a test that needs memory again. Clearing set_ turns a
// second call into a no-op.
void AddressSpaceLimit::Restore() {
  if (set_ && setrlimit(RLIMIT_AS, &previous_) != 0) ADD_FAILURE() << "cannot restore the limit";
  set_ = false;
}
