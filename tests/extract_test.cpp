#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "extract/input_files.h"

namespace {

// ---- List parsing -------------------------------------------------------

std::vector<std::string> NamesOfList(const std::string& list) {
  // The parser is fed one byte at a time and signals a finished name by returning true at the line
  // feed. Bytes after the last line feed never produce a name, so "a.bin\nb.bin" gives only
  // "a.bin".
  ListParser parser;
  ResetListParser(&parser);
  std::vector<std::string> names;
  for (char c : list) {
    // The name is copied out at once, because the same parser object goes on to take in the next
    // line.
    if (FeedListByte(&parser, static_cast<uint8_t>(c))) names.push_back(parser.name);
  }
  return names;
}

struct ListCase {
  const char* label;
  std::string list;
  std::vector<std::string> names;
};

TEST(ListParserTest, SplitsTheListIntoUsableNames) {
  // 255 characters is the longest name accepted and 256 the shortest refused, so the two strings
  // sit on either side of the limit.
  const std::string name255(255, 'n');
  const std::string name256(256, 'm');
  const ListCase cases[] = {
      {"CR LF line ends", "a.bin\r\nb.bin\r\n", {"a.bin", "b.bin"}},
      {"LF line ends", "a.bin\nb.bin\n", {"a.bin", "b.bin"}},
      {"final name without LF is not used", "a.bin\nb.bin", {"a.bin"}},
      {"empty and CR-only lines are skipped", "\n\r\n\r\r\na\n\n", {"a"}},
      {"CR inside a name is dropped", "a\rb\n", {"ab"}},
      {"a name of 255 characters is used whole", name255 + "\n", {name255}},
      {"a name of 256 characters is skipped, the next line is read",
       name256 + "\nnext\n", {"next"}},
      {"a name of 256 characters with a CR in it is still skipped",
       name256.substr(0, 100) + "\r" + name256.substr(100) + "\n", {}},
      {"255 characters and a CR make a name of 255", name255 + "\r\n", {name255}},
      {"a blank-only name is a name", "  \n", {"  "}},
      {"a file named twice appears twice", "x\ny\nx\n", {"x", "y", "x"}},
      {"tabs and blanks are kept", "\ta b\t\n", {"\ta b\t"}},
      {"nothing at all", "", {}},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(c.names, NamesOfList(c.list)) << c.label;
  }
}

TEST(ListParserTest, ShortNameAfterLongNameHoldsNoStaleCharacters) {
  // Without a fresh NUL after the shorter name, the second result would read "xycdef".
  EXPECT_EQ((std::vector<std::string>{"abcdef", "xy"}), NamesOfList("abcdef\nxy\n"));
  // The overlong line must leave neither characters nor its skipping state behind: the empty line
  // after it gives no name, and "xy" is read normally.
  EXPECT_EQ((std::vector<std::string>{"xy"}), NamesOfList(std::string(300, 'q') + "\nxy\n"));
}

// ---- Building-block window ---------------------------------------------

std::string HexPair(uint8_t byte) {
  // Takes the two characters in the order they lie in memory, which is the order a copy of the
  // table entry puts them into a record.
  return std::string(reinterpret_cast<const char*>(&kHexPairs[byte]), 2);
}

TEST(HexPairsTest, EveryByteHasItsTwoUpperCaseCharacters) {
  EXPECT_EQ("AB", HexPair(0xAB));
  EXPECT_EQ("0A", HexPair(0x0A));
  EXPECT_EQ("00", HexPair(0x00));
  EXPECT_EQ("FF", HexPair(0xFF));
  const char* digits = "0123456789ABCDEF";
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int value = 0; value < 256; value++) {
    // The high four bits choose the first character and the low four the second: 0xAB gives 10 and
    // 11, hence "AB".
    std::string expected{digits[value >> 4], digits[value & 15]};
    EXPECT_EQ(expected, HexPair(static_cast<uint8_t>(value))) << value;
  }
}

// The record must be the 96 characters, a NUL and four zero bytes.
void ExpectPhraseRecord(const std::string& phrase, const uint8_t* record) {
  ASSERT_EQ(static_cast<size_t>(kPhraseLength), phrase.size());
  EXPECT_EQ(phrase, std::string(reinterpret_cast<const char*>(record), kPhraseLength));
  for (int i = kPhraseLength; i < kPhraseCountRecordSize; i++) EXPECT_EQ(0, record[i]) << "byte " << i;
}

TEST(FormPhraseRecordTest, WritesTheTextOldestByteFirstThenNulAndZeroCount) {
  uint8_t block[BB];
  for (int i = 0; i < BB; i++) block[i] = static_cast<uint8_t>(i);
  uint8_t record[kPhraseCountRecordSize];
  memset(record, 0xEE, sizeof record);
  FormPhraseRecord(block, record);
  ExpectPhraseRecord(
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
      "202122232425262728292A2B2C2D2E2F",
      record);
}

// ---- Block hash and pass partition --------------------------------------

TEST(HashPhraseTest, WorkedExamplesGiveTheirSlotsAndPasses) {
  struct {
    const char* label;
    std::vector<uint8_t> block;
    uint32_t slot;
    uint32_t pass;
  } cases[] = {
      {"48 zero bytes", std::vector<uint8_t>(BB, 0x00), 15517481, 29},
      {"48 bytes 0xFF", std::vector<uint8_t>(BB, 0xFF), 3590803, 6},
      {"bytes 0x00 to 0x2F", {}, 1908935, 3},
      {"48 bytes 0x41", std::vector<uint8_t>(BB, 0x41), 7284330, 13},
  };
  for (int i = 0; i < BB; i++) cases[2].block.push_back(static_cast<uint8_t>(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t record[kPhraseCountRecordSize];
    FormPhraseRecord(c.block.data(), record);
    uint32_t slot = HashPhrase(record);
    EXPECT_EQ(c.slot, slot);
    EXPECT_EQ(c.pass, PassOfSlot(slot));
  }
}

// Slot indexes of every window of bytes, the plain way.
std::vector<uint32_t> PlainSlots(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> slots;
  uint8_t record[kPhraseCountRecordSize];
  for (size_t k = 0; k + BB <= bytes.size(); k++) {
    FormPhraseRecord(&bytes[k], record);
    slots.push_back(HashPhrase(record));
  }
  return slots;
}

std::vector<std::vector<uint8_t>> HashBuffers() {
  // The fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(20240601);
  std::vector<std::vector<uint8_t>> buffers;
  // Window counts around the widths the batched paths work in.
  for (size_t windows : {1u, 2u, 7u, 8u, 9u, 31u, 32u, 33u, 53u, 100u, 1000u,
                         static_cast<unsigned>(kHashBatch - 1), static_cast<unsigned>(kHashBatch)}) {
    // Each window after the first needs just one more byte, so 8 windows take 8 + 48 - 1 = 55
    // bytes.
    std::vector<uint8_t> bytes(windows + BB - 1);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    buffers.push_back(bytes);
  }
  // All windows here hold the same 48 bytes 0xFF, which the worked example puts in pass 6. A
  // selection therefore takes either the whole batch or nothing.
  buffers.push_back(std::vector<uint8_t>(kHashBatch + BB - 1, 0xFF));
  std::vector<uint8_t> ramp(kHashBatch + BB - 1);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i);
  buffers.push_back(ramp);
  return buffers;
}

TEST(HashWindowsTest, GivesWhatHashPhraseGivesForEveryWindow) {
  for (const std::vector<uint8_t>& bytes : HashBuffers()) {
    SCOPED_TRACE(bytes.size());
    std::vector<uint32_t> expected = PlainSlots(bytes);
    // The filler makes a slot that was not written show up as a difference.
    std::vector<uint32_t> slots(expected.size(), 0xDEADBEEF);
    std::unique_ptr<HashScratch> scratch(new HashScratch);
    HashWindows(bytes.data(), expected.size(), slots.data(), scratch.get());
    EXPECT_EQ(expected, slots);
  }
}

TEST(HashAndSelectWindowsTest, SelectsExactlyTheWindowsOfThePassInOrder) {
  // One scratch object serves all buffers and passes, so results must not depend on what an
  // earlier call left in it.
  std::unique_ptr<HashScratch> scratch(new HashScratch);
  for (const std::vector<uint8_t>& bytes : HashBuffers()) {
    SCOPED_TRACE(bytes.size());
    std::vector<uint32_t> expected_slots = PlainSlots(bytes);
    const size_t windows = expected_slots.size();
    // Every pass that a window of this buffer falls into, and one more.
    std::vector<uint32_t> passes = {0, 31};
    for (uint32_t slot : expected_slots) {
      // Adds the passes of the first four windows at most, as the list stops at six entries. A
      // pass may appear twice and is then simply checked again.
      if (passes.size() < 6) passes.push_back(PassOfSlot(slot));
    }
    for (uint32_t pass : passes) {
      SCOPED_TRACE(pass);
      std::vector<uint32_t> expected_selected;
      for (size_t k = 0; k < windows; k++) {
        // Walking k upward fixes the expected order: window indexes ascending, each the offset of
        // the window's first byte.
        if (PassOfSlot(expected_slots[k]) == pass) expected_selected.push_back(static_cast<uint32_t>(k));
      }
      // The selection needs room for all windows, since a whole buffer can fall into one pass, as
      // the 0xFF buffer does for pass 6.
      std::vector<uint32_t> slots(windows, 0xDEADBEEF), selected(windows, 0xDEADBEEF);
      size_t count =
          HashAndSelectWindows(bytes.data(), windows, pass, slots.data(), selected.data(), scratch.get());
      EXPECT_EQ(expected_slots, slots);
      // Must hold before the resize, which would otherwise cut off or pad the selection and blur
      // the cause of the failure.
      ASSERT_EQ(expected_selected.size(), count);
      selected.resize(count);
      EXPECT_EQ(expected_selected, selected);

      std::vector<uint32_t> plain_selected(windows);
      // This call and SelectWindowsOfPass below get the reference slots, so a failure in them
      // points to the selection and not to the hashing.
      size_t plain_count = SelectPassWindows(expected_slots.data(), windows, pass, plain_selected.data());
      plain_selected.resize(plain_count);
      EXPECT_EQ(expected_selected, plain_selected);

      std::vector<uint32_t> fast_selected(windows, 0xDEADBEEF);
      size_t fast_count = SelectWindowsOfPass(expected_slots.data(), windows, pass, fast_selected.data());
      fast_selected.resize(fast_count);
      EXPECT_EQ(expected_selected, fast_selected);
    }
  }
}

// ---- Input files and the file ledger -------------------------------------

// A fresh directory under the test's temporary directory; what the test
// made in it is removed with it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = testing::TempDir() + "quillfinch_extract_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp replaces the X characters in place, hence the writable, NUL-terminated copy. On
    // failure path_ stays empty, which ok() reports.
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~ScratchDirectory() {
    // Goes backwards so that something made inside a folder is removed before the folder itself.
    // unlink fails on a directory, and rmdir then takes it; a name that was never created fails
    // both, without effect.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (unlink(it->c_str()) != 0) rmdir(it->c_str());
    }
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string Path(const std::string& name) {
    // Only notes the name for removal and creates nothing. Check ok() first: with an empty path_
    // the result would lie in the root directory.
    made_.push_back(path_ + "/" + name);
    return made_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> made_;
};

TEST(OpenInputFileTest, MeasuresWhatEveryPassCanReadAgainAndRefusesTheRest) {
  ScratchDirectory directory;
  ASSERT_TRUE(directory.ok());
  const std::string data = directory.Path("data.bin");
  // The temporary stream is destroyed at the end of the statement, so the 1000 bytes are in the
  // file before it is opened for the test.
  std::ofstream(data, std::ios::binary) << std::string(1000, 'd');
  const std::string empty = directory.Path("empty.bin");
  std::ofstream(empty, std::ios::binary).flush();
  const std::string folder = directory.Path("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  const std::string fifo = directory.Path("fifo");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string socket_name = directory.Path("socket");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The strict comparison leaves room for the NUL that the copy below includes; a long temporary
  // directory name stops the test here.
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_name.c_str(), socket_name.size() + 1);
  // bind alone creates the socket's entry in the file system; no listen is needed for an open to
  // be refused.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  const std::string missing = directory.Path("missing.bin");

  const struct {
    const char* label;
    std::string name;
    StatusCode code;
    // A refused file is explained in one of two ways: an errno value with no detail, or 0 with a
    // detail text when the kind of file is the reason.
    int error;
    const char* detail;
    uint64_t size;  // opened files only
    bool regular;
  } cases[] = {
      {"regular file", data, kStatusOk, 0, nullptr, 1000, true},
      {"empty regular file", empty, kStatusOk, 0, nullptr, 0, true},
      {"character device, read as an empty file", "/dev/null", kStatusOk, 0, nullptr, 0, false},
      {"missing file", missing, kStatusCannotOpen, ENOENT, nullptr, 0, false},
      {"directory", folder, kStatusCannotOpen, 0, "is a directory", 0, false},
      {"FIFO without a writer, refused at once", fifo, kStatusCannotOpen, 0, "is a FIFO", 0, false},
      {"socket", socket_name, kStatusCannotOpen, ENXIO, nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InputFile file;
    const Status status = OpenInputFile(c.name.c_str(), &file);
    EXPECT_EQ(c.code, status.code);
    EXPECT_EQ(c.error, status.error);
    if (c.detail == nullptr) {
      EXPECT_EQ(nullptr, status.detail);
    } else {
      EXPECT_STREQ(c.detail, status.detail);
    }
    // A refusal must name the file and leave no descriptor behind, so there is nothing to measure
    // or close.
    if (c.code != kStatusOk) {
      EXPECT_STREQ(c.name.c_str(), status.name);
      EXPECT_EQ(-1, file.descriptor);
      continue;
    }
    ASSERT_GE(file.descriptor, 0);
    EXPECT_EQ(c.size, file.size);
    EXPECT_EQ(c.regular, file.regular);
    struct stat measured;
    // The identity is compared with an independent stat by path, which also shows that the
    // descriptor belongs to the named file.
    ASSERT_EQ(0, stat(c.name.c_str(), &measured));
    EXPECT_EQ(static_cast<uint64_t>(measured.st_dev), file.identity.device);
    EXPECT_EQ(static_cast<uint64_t>(measured.st_ino), file.identity.inode);
    EXPECT_EQ(c.size, file.identity.size);
    EXPECT_EQ(static_cast<int64_t>(measured.st_mtim.tv_sec), file.identity.modified_seconds);
    EXPECT_EQ(static_cast<int64_t>(measured.st_mtim.tv_nsec), file.identity.modified_nanoseconds);
    CloseInputFile(&file);
    // The system may give the old number to the next file opened, so a second close that still
    // used it would close that other file.
    EXPECT_EQ(-1, file.descriptor);
    CloseInputFile(&file);  // closing again changes nothing
  }
  close(listener);
}

TEST(FileLedgerTest, LaterOpeningsOfANameMustFindTheFileAsItWasFirst) {
  // The values are device, inode, size, seconds and nanoseconds. Each variant below changes
  // exactly one of them, so a field left out of the comparison fails its own step.
  const FileIdentity first = {7, 1234, 5000, 1700000000, 250};
  FileIdentity other_inode = first, other_size = first, other_second = first, other_nanosecond = first,
               other_device = first;
  other_device.device = 8;
  other_inode.inode = 1235;
  other_size.size = 5001;
  other_second.modified_seconds += 1;
  other_nanosecond.modified_nanoseconds += 1;
  const struct {
    const char* label;
    const char* name;
    FileIdentity identity;
    StatusCode code;
  } steps[] = {
      {"first opening records it", "a.bin", first, kStatusOk},
      {"the same file again", "a.bin", first, kStatusOk},
      {"another device", "a.bin", other_device, kStatusFileChanged},
      {"another inode: the file was replaced", "a.bin", other_inode, kStatusFileChanged},
      {"another size", "a.bin", other_size, kStatusFileChanged},
      {"modified a second later", "a.bin", other_second, kStatusFileChanged},
      {"modified a nanosecond later", "a.bin", other_nanosecond, kStatusFileChanged},
      {"still the first record after a refusal", "a.bin", first, kStatusOk},
      {"another name is recorded on its own", "b.bin", other_size, kStatusOk},
  };
  // Shared by all steps: the first one records a.bin, and the refused ones must not replace that
  // record. b.bin then passes with an identity just refused for a.bin, since records are kept per
  // name.
  FileLedger ledger;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    const Status status = CheckFileIdentity(&ledger, step.name, step.identity);
    EXPECT_EQ(step.code, status.code);
    if (step.code != kStatusOk) {
      EXPECT_STREQ(step.name, status.name);
    }
    // Runs for the refused steps too, so a null ledger must accept even an identity that the real
    // ledger has just rejected.
    EXPECT_EQ(kStatusOk, CheckFileIdentity(nullptr, step.name, step.identity).code)
        << "without a ledger nothing is compared";
  }
}

}  // namespace
