// The run file of a map: its varints, a round trip of header and records,
// and every way a file can be cut short, damaged or foreign, each refused
// with a status that says which, never misread.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coding.h"
#include "output/run_file.h"
#include "scratch_folder.h"

namespace {

// These tests hold what the reader gives back against what was written. Make builds one small
// known run file and returns its bytes; the fixture's tests then cut, flip or lengthen a copy and
// hand it to OpenAndReadAll, which opens it and reads its sections until a status is not OK. The
// tests outside the fixture call the varint, check and record functions straight on byte arrays. A
// varint or record that is cut short must leave the read pointer where it stood.
TEST(Varint, RoundTripsAndRefusesCutOrOverlongBytes) {
  // The values sit on both sides of the length steps: 127 fits the 7 value bits of one byte and
  // 128 needs two, 16383 fits two and 16384 needs three.
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, UINT32_MAX, UINT64_MAX - 1, UINT64_MAX};
  for (uint64_t value : values) {
    uint8_t coded[kMaxVarintBytes];
    size_t length = EncodeVarint(coded, value);
    const uint8_t* at = coded;
    uint64_t decoded = 0;
    ASSERT_TRUE(DecodeVarint(&at, coded + length, &decoded)) << value;
    EXPECT_EQ(decoded, value);
    EXPECT_EQ(at, coded + length);
    at = coded;
    // For 0, 1 and 127, coded in one byte, this is a decode of no bytes at all, which must fail
    // like any other cut.
    EXPECT_FALSE(DecodeVarint(&at, coded + length - 1, &decoded)) << "cut: " << value;
    EXPECT_EQ(at, coded);
  }
  // Nine bytes carry 63 bits, so the tenth may add just one more; 0x02 there would be bit 64,
  // which no uint64_t holds.
  const uint8_t overlong[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  const uint8_t* at = overlong;
  uint64_t decoded;
  EXPECT_FALSE(DecodeVarint(&at, overlong + sizeof overlong, &decoded));
}

// GoogleTest makes a new object for each test, so every test has a scratch folder of its own.
// header_, a_ and b_ hold nothing of use until the test calls Make.
class RunFileTest : public ::testing::Test {
 protected:
  RunFileTest() : folder_("quillfinch-run-file") {}

  // A run file of split 2 whose unit 3 holds FILE 7, NEW a, NEW b, AGAIN 0,
  // AGAIN 1, and unit 60 NEW c; the others are empty.
  std::string Make() {
    header_ = {};
    header_.flags = kRunFlagCountsFiles;
    header_.slot_split = 2;
    header_.list_entries = 5;
    header_.start = {1, 100};
    header_.end = {3, 0};
    header_.windows = 12345;
    header_.bytes = 67890;
    header_.files = 2;
    std::vector<UnitStream> streams(RunUnitCount(2));
    // The blocks run in opposite directions, 0, 1, 2 and 200, 199, 198, so that one taken for the
    // other fails the comparison.
    for (int i = 0; i < BB; i++) {
      a_[i] = static_cast<uint8_t>(i);
      b_[i] = static_cast<uint8_t>(200 - i);
    }
    AppendFileRecord(&streams[3], 7);
    AppendNewRecord(&streams[3], 5, a_);
    // 262143 is 2^18 - 1, too large for a one-byte varint, so this record also tries a longer head
    // than the 5 before it.
    AppendNewRecord(&streams[3], 262143, b_);
    AppendAgainRecord(&streams[3], 0);
    AppendAgainRecord(&streams[3], 1);
    AppendNewRecord(&streams[60], 0, b_);
    std::string path = folder_.Path("shard.run");
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a string does not allow.
    EXPECT_GE(descriptor, 0);
    EXPECT_TRUE(IsOk(WriteRunFile(descriptor, path.c_str(), header_, streams)));
    close(descriptor);
    return folder_.Read("shard.run");
  }

  // The status of opening bytes as a run file and reading every section.
  Status OpenAndReadAll(const std::string& bytes) {
    // Write replaces the whole file, so a shorter attempt keeps no tail of the one before it.
    folder_.Write("try.run", bytes);
    // The name is kept in a member, not a local, because a Status carries bare character pointers
    // and is looked at after this call returns.
    path_ = folder_.Path("try.run");
    RunFileReader reader;
    Status status = OpenRunFile(path_.c_str(), &reader);
    std::vector<uint8_t> section;
    // Opening alone is not enough, since damage inside a section may show first when that section
    // is read. The first status that is not OK ends the loop and is the one returned.
    for (uint32_t u = 0; IsOk(status) && u < reader.directory.size(); u++) {
      status = ReadRunSection(&reader, u, &section);
    }
    CloseRunFile(&reader);
    return status;
  }

  ScratchFolder folder_;
  RunFileHeader header_;
  uint8_t a_[BB], b_[BB];
  std::string path_;
};

TEST_F(RunFileTest, RoundTripsHeaderAndRecords) {
  std::string bytes = Make();
  folder_.Write("copy.run", bytes);
  std::string path = folder_.Path("copy.run");
  RunFileReader reader;
  ASSERT_TRUE(IsOk(OpenRunFile(path.c_str(), &reader)));
  const RunFileHeader& got = reader.header;
  EXPECT_EQ(got.flags, header_.flags);
  EXPECT_EQ(got.slot_split, 2u);
  EXPECT_EQ(got.list_entries, 5u);
  EXPECT_EQ(got.start.entry, 1u);
  EXPECT_EQ(got.start.byte, 100u);
  EXPECT_EQ(got.end.entry, 3u);
  EXPECT_EQ(got.end.byte, 0u);
  EXPECT_EQ(got.windows, 12345u);
  EXPECT_EQ(got.bytes, 67890u);
  EXPECT_EQ(got.files, 2u);
  // Split 2 gives 64 units, so Make's units 3 and 60 both lie within the directory.
  ASSERT_EQ(reader.directory.size(), 64u);

  struct Expected {
    RunRecordKind kind;
    uint64_t value;
    const uint8_t* block;
  };
  // The records must come back in the order Make appended them; a null block marks a kind that
  // carries none, and its comparison is skipped.
  const Expected unit3[] = {{kRecordFile, 7, nullptr}, {kRecordNew, 5, a_}, {kRecordNew, 262143, b_},
                            {kRecordAgain, 0, nullptr}, {kRecordAgain, 1, nullptr}};
  std::vector<uint8_t> section;
  ASSERT_TRUE(IsOk(ReadRunSection(&reader, 3, &section)));
  const uint8_t* at = section.data();
  const uint8_t* end = at + section.size();
  for (const Expected& expected : unit3) {
    RunRecord record;
    ASSERT_TRUE(NextRunRecord(&at, end, &record));
    EXPECT_EQ(record.kind, expected.kind);
    EXPECT_EQ(record.value, expected.value);
    if (expected.block != nullptr) {
      EXPECT_EQ(memcmp(record.block, expected.block, BB), 0);
    }
  }
  // The five records must use up the section exactly; a stray byte would leave at short of end.
  EXPECT_EQ(at, end);
  ASSERT_TRUE(IsOk(ReadRunSection(&reader, 60, &section)));
  // The lone NEW of unit 60 has the value 0, whose head takes one byte, followed by the block.
  EXPECT_EQ(section.size(), 1u + BB);
  // The vector still holds unit 60's bytes here, so reading an empty unit has to clear it and
  // still return OK.
  ASSERT_TRUE(IsOk(ReadRunSection(&reader, 0, &section)));
  EXPECT_TRUE(section.empty());
  CloseRunFile(&reader);
}

TEST_F(RunFileTest, RefusesEveryShortenedFile) {
  std::string bytes = Make();
  // A cut inside the signature, length 0 included, cannot be told from a file of another kind.
  // From the signature's end onwards the reader knows what it has and must say that it is cut.
  for (size_t length = 0; length < bytes.size(); length++) {
    Status status = OpenAndReadAll(bytes.substr(0, length));
    ASSERT_EQ(status.code, kStatusCannotRead) << length;
    // strstr must not be given a null pointer, so a missing detail ends the test here.
    ASSERT_NE(status.detail, nullptr);
    const char* expected = length < kRunFileSignatureSize ? "not a run file" : "truncated";
    EXPECT_NE(strstr(status.detail, expected), nullptr) << length << ": " << status.detail;
  }
  // The uncut bytes must pass, or the refusals above would prove nothing about the cuts.
  EXPECT_TRUE(IsOk(OpenAndReadAll(bytes)));
}

TEST_F(RunFileTest, RefusesEveryFlippedByte) {
  std::string bytes = Make();
  for (size_t at = 0; at < bytes.size(); at++) {
    std::string damaged = bytes;
    // Flipping one bit makes sure that the byte differs: 0x07 becomes 0x17. Just the code is
    // compared, as the detail depends on which part of the file was hit.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    Status status = OpenAndReadAll(damaged);
    EXPECT_EQ(status.code, kStatusCannotRead) << "byte " << at;
  }
}

TEST_F(RunFileTest, RefusesForeignAndLongerFiles) {
  std::string bytes = Make();
  struct Case {
    const char* what;
    std::string bytes;
    const char* detail;
  };
  std::string other_version = bytes;
  // The version starts right behind the signature, so raising this byte by one leaves a file that
  // is recognised but not accepted.
  other_version[kRunFileSignatureSize] = static_cast<char>(kRunFileVersion + 1);
  const Case cases[] = {
      {"a list file", "a\nb\n", "not a run file"},
      {"a swap file's start", std::string("QUILLFINCHISF") + std::string(200, '\0'), "not a run file"},
      {"another version", other_version, "another version"},
      {"bytes past its end", bytes + "x", "past its end"},
  };
  for (const Case& c : cases) {
    Status status = OpenAndReadAll(c.bytes);
    EXPECT_EQ(status.code, kStatusCannotRead) << c.what;
    ASSERT_NE(status.detail, nullptr) << c.what;
    EXPECT_NE(strstr(status.detail, c.detail), nullptr) << c.what << ": " << status.detail;
  }
  RunFileReader reader;
  // A file that is not there gets a code of its own, apart from the one for a file that opens but
  // cannot be read.
  EXPECT_EQ(OpenRunFile(folder_.Path("missing.run").c_str(), &reader).code, kStatusCannotOpen);
}

// The check as the format's grammar gives it, worked out apart from the
// code: the empty string, one byte (the tail alone), and 771 bytes (24
// whole steps of the lanes and a tail of 3).
TEST(RunFileChecks, AreTheGrammarsValues) {
  // Three rounds of 256 make 768 bytes, which is 24 steps of 32; the three letters are the tail.
  std::vector<uint8_t> long_string;
  for (int round = 0; round < 3; round++) {
    for (int b = 0; b < 256; b++) long_string.push_back(static_cast<uint8_t>(b));
  }
  for (char c : std::string("xyz")) long_string.push_back(static_cast<uint8_t>(c));
  const uint8_t one = 'a';
  // With a length of 0 the pointer may be null.
  EXPECT_EQ(RunFileCheck(nullptr, 0), 0x98BB5874u);
  EXPECT_EQ(RunFileCheck(&one, 1), 0x4E2DC8F6u);
  EXPECT_EQ(RunFileCheck(long_string.data(), long_string.size()), 0x33A7BBF7u);
}

TEST(RunFileChecks, AreEachStringsOwnCheckWhateverTheLengths) {
  // Strings of lengths that differ, are equal or empty, in groups that
  // fill a group of eight or not, each checked as RunFileCheck does.
  const std::vector<size_t> groups[] = {
      {0, 1, 2, 3, 4, 5, 6, 7},
      {100, 100, 101, 100, 300, 100, 100, 164, 7, 7, 7, 7, 7, 7, 7, 8},
      {100, 100, 100, 100, 100, 100, 100, 100, 9000, 0, 4097, 1, 1, 1, 1, 1},
      {5000, 3, 70, 5000, 12, 0, 1, 64, 65, 66},
      {0},
      {},
  };
  for (const std::vector<size_t>& lengths : groups) {
    std::vector<std::vector<uint8_t>> strings;
    for (size_t s = 0; s < lengths.size(); s++) {
      std::vector<uint8_t> bytes(lengths[s]);
      // The s * 7 sets apart strings of equal length, so checks handed to the wrong string show
      // up. The i >> 8 breaks the repeat after 256 bytes: in string 0, byte 0 is 0 and byte 256 is
      // 1.
      for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 31 + s * 7 + (i >> 8));
      strings.push_back(bytes);
    }
    // The pointers lead into the copies held by strings, so they are gathered once it is complete.
    // That of an empty string may be null.
    std::vector<const uint8_t*> pointers;
    for (const std::vector<uint8_t>& bytes : strings) pointers.push_back(bytes.data());
    std::vector<uint32_t> checks(lengths.size());
    RunFileChecks(pointers.data(), lengths.data(), lengths.size(), checks.data());
    for (size_t s = 0; s < lengths.size(); s++) {
      EXPECT_EQ(checks[s], RunFileCheck(strings[s].data(), lengths[s]))
          << "string " << s << " of " << lengths.size() << ", " << lengths[s] << " bytes";
    }
  }
}

TEST(StreamBytes, KeepsEveryRecordThroughItsGrowths) {
  UnitStream stream;
  uint8_t block[BB];
  constexpr uint32_t kRecords = 3000;  // NEW and AGAIN, past several growths
  for (uint32_t n = 0; n < kRecords; n++) {
    memset(block, static_cast<int>(n & 0xFF), BB);
    // The append returns the block's place as an offset into bytes, which stays right when a later
    // growth moves the storage.
    size_t at = AppendNewRecord(&stream, n, block);
    EXPECT_EQ(memcmp(stream.bytes.data() + at, block, BB), 0) << n;
    AppendAgainRecord(&stream, n);
  }
  // As many AGAIN records were appended as NEW ones, so this shows that next_index counts the NEW
  // ones alone.
  EXPECT_EQ(stream.next_index, kRecords);
  const uint8_t* at = stream.bytes.data();
  const uint8_t* end = at + stream.bytes.size();
  for (uint32_t n = 0; n < kRecords; n++) {
    RunRecord record;
    ASSERT_TRUE(NextRunRecord(&at, end, &record)) << n;
    EXPECT_EQ(record.kind, kRecordNew);
    EXPECT_EQ(record.value, n);
    EXPECT_EQ(record.block[BB - 1], static_cast<uint8_t>(n & 0xFF)) << n;
    ASSERT_TRUE(NextRunRecord(&at, end, &record)) << n;
    EXPECT_EQ(record.kind, kRecordAgain);
    EXPECT_EQ(record.value, n);
  }
  EXPECT_EQ(at, end);
}

TEST(RunRecords, RefusesCutRecordsAndUnknownKinds) {
  uint8_t bytes[1 + BB] = {};
  bytes[0] = kRecordNew;
  RunRecord record;
  // at is not set back between the three calls, so the later two count on a refusal leaving it at
  // the start.
  const uint8_t* at = bytes;
  // A whole NEW of value 0 takes 1 + BB bytes; this end is one byte short of that.
  EXPECT_FALSE(NextRunRecord(&at, bytes + BB, &record)) << "a NEW cut inside its block";
  EXPECT_EQ(at, bytes);
  bytes[0] = 3;  // the kind no record has
  EXPECT_FALSE(NextRunRecord(&at, bytes + 1, &record));
  bytes[0] = 0x80;  // a varint cut short
  EXPECT_FALSE(NextRunRecord(&at, bytes + 1, &record));
}

}  // namespace
