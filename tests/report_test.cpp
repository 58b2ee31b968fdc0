// The checked reader of quillfinch-report: the fixed-offset check of one
// counted line against a table of good and bad lines, the description every
// refused line gets, and the scan of a file fed in pieces of every size (a
// line cut anywhere is read as if whole, a fault is named by its line).
#include "output/out_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "output/phrase_writer.h"

namespace {

// A line is 9 characters of count, a TAB, 96 of phrase and CR LF: 108 bytes.
constexpr size_t kLine = kCountedLineLength;
// Text that must not turn up in the description of a refused line; finding it would mean that no
// specific reason was given.
const char kFallback[] = "not a counted line";

// A phrase of 96 upper-case hex characters that differs with seed.
std::string Phrase(uint32_t seed) {
  // The arithmetic wraps at 32 bits, so a seed gives the same phrase on every run. The digit comes
  // from bits 16 to 19 because the low bits of such a generator repeat after a few steps.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string phrase;
  uint32_t state = seed * 2654435761u + 1;
  for (int i = 0; i < kPhraseLength; i++) {
    state = state * 1103515245u + 12345u;
    phrase.push_back(kDigits[(state >> 16) & 0xF]);
  }
  return phrase;
}

// The counted line of count and phrase, as the tool writes it.
std::string Line(uint32_t count, const std::string& phrase) {
  // The array has no room for a NUL, so the string below is built with an explicit length.
  char field[kCountFieldLength];
  FormatCountField(field, count);
  return std::string(field, kCountFieldLength) + "\t" + phrase + "\r\n";
}

// The counts of the lines of a test file: mostly 1, some more, one saturated.
uint32_t CountOf(uint32_t index) {
  // Indexes 3, 10, 17 and so on get counts 5, 12, 19, which all differ, so the highest counts of a
  // test file have no ties. Index 11 leaves remainder 4 and cannot fall under this rule.
  if (index % 7 == 3) return index + 2;
  if (index == 11) return kCountLimit;
  return 1;
}

std::string CountedFile(uint32_t lines) {
  std::string file;
  for (uint32_t i = 0; i < lines; i++) file += Line(CountOf(i), Phrase(i));
  return file;
}

// Overwrites as many bytes as it is given, so the length stays the same while the change lies
// inside the text and every later offset still holds.
std::string Changed(std::string text, size_t at, const std::string& bytes) {
  return text.replace(at, bytes.size(), bytes);
}

// ---------------------------------------------------------------- one line

TEST(ReportHexCheckTest, EveryByteInEveryLaneOfAWord) {
  // The neighbour fills the other seven lanes. A check that works on the whole word at once could
  // let one lane's result spill into the next, which neighbours at both ends of the hex range and
  // with high bits set would bring out.
  for (int lane = 0; lane < 8; lane++) {
    for (int byte = 0; byte < 256; byte++) {
      for (char neighbour : {'0', 'F', '\x7F', '\xFF'}) {
        unsigned char bytes[8];
        memset(bytes, static_cast<unsigned char>(neighbour), sizeof bytes);
        bytes[lane] = static_cast<unsigned char>(byte);
        uint64_t word;
        // Copying the bytes keeps their order in memory; the expected answer does not depend on
        // which end of the word a lane lands in.
        memcpy(&word, bytes, sizeof word);
        bool hex = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F');
        bool neighbour_hex = neighbour == '0' || neighbour == 'F';
        SCOPED_TRACE(testing::Message() << "lane " << lane << " byte " << byte << " beside "
                                        << static_cast<int>(static_cast<unsigned char>(neighbour)));
        EXPECT_EQ(hex && neighbour_hex, IsUpperHexWord(word));
      }
    }
  }
}

TEST(ReportHexCheckTest, EveryByteAtEveryPlaceOfAPhrase) {
  const std::string phrase = Phrase(9);
  // The word-wise check, the vector check where it is built, and the general entry point must give
  // the same answer for each of the 96 places and 256 values.
  for (int at = 0; at < kPhraseLength; at++) {
    for (int byte = 0; byte < 256; byte++) {
      std::string changed = phrase;
      changed[static_cast<size_t>(at)] = static_cast<char>(byte);
      bool hex = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F');
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      EXPECT_EQ(hex, IsUpperHexPhraseByWords(changed.data()));
#if QUILLFINCH_VECTOR_PATHS
      EXPECT_EQ(hex, IsUpperHexPhraseByVectors(changed.data()));
#endif
      EXPECT_EQ(hex, IsUpperHexPhrase(changed.data()));
    }
  }
}

struct GoodLine {
  uint32_t count;
};

TEST(ReportLineCheckTest, AcceptsEveryCountTheToolWrites) {
  const GoodLine cases[] = {
      {1}, {2}, {9}, {10}, {999}, {1000}, {1234567}, {9999998}, {kCountLimit},
  };
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.count);
    std::string line = Line(c.count, Phrase(c.count));
    // Zero is a count the parser refuses, so a parser that accepted a line without storing its
    // count would be noticed below.
    uint32_t count = 0;
    EXPECT_TRUE(ParseCountedLine(line.data(), &count));
    EXPECT_EQ(c.count, count);
  }
}

struct BadLine {
  const char* name;
  std::string bytes;  // the line as the reader sees it: 108 bytes, or fewer at the end
  // Passed on to the description: a line without a count is taken as the sign of an uncounted file
  // only when it is the first one.
  bool first_line;
  bool uncounted;
  // Only a part of the description is looked for, so the rest of its wording may change without
  // touching the table.
  const char* words;  // in the description
};

std::vector<BadLine> BadLines() {
  // Columns in the expected words count from 1 and offsets from 0: the TAB at offset 9 is column
  // 10, and the phrase starts at column 11.
  const std::string good = Line(1, Phrase(1));
  // Its count field reads 0,000,345, so an x at offset 3 gives the 0,0x0,345 quoted in the table.
  const std::string counted = Line(345, Phrase(2));
  // A phrase and CR LF alone are 98 bytes. Entries that need a full 108 bytes add the first 10
  // bytes of another such line, as a reader would see them.
  const std::string digitless = Phrase(3) + "\r\n";
  return {
      {"count 0", Changed(good, 0, "0,000,000"), false, false, "count 0,000,000"},
      {"letter in the count", Changed(counted, 3, "x"), false, false,
       "bad count field \"0,0x0,345\""},
      {"count without commas", Changed(counted, 0, "000000345"), false, false, "bad count field"},
      {"comma misplaced", Changed(counted, 0, "00,00,345"), false, false, "bad count field"},
      {"blank in the count", Changed(counted, 0, "        1"), false, false, "bad count field"},
      {"no TAB", Changed(good, kTabOffset, " "), false, false, "no TAB after the count: column 10"},
      {"lower-case hex", Changed(good, kPhraseOffset + 5, "c"), false, false,
       "lower-case hex digit 'c' at column 16"},
      {"letter past F", Changed(good, kPhraseOffset, "G"), false, false,
       "'G' at column 11 is not a hex digit"},
      {"NUL in the phrase", Changed(good, kLineEndOffset - 1, std::string(1, '\0')), false, false,
       "byte 0x00 at column 106 is not a hex digit"},
      {"high byte in the phrase", Changed(counted, kPhraseOffset + 40, "\xC3"), false, false,
       "byte 0xC3 at column 51"},
      {"bare LF at the end", good.substr(0, kLineEndOffset) + "\n" + good.substr(0, 1), false,
       false, "bare LF at column 107"},
      {"LF in place of CR", Changed(good, kLineEndOffset, "\n"), false, false,
       "bare LF at column 107"},
      {"CR without LF", Changed(good, kLineEndOffset + 1, "X"), false, false,
       "CR at column 107 is followed by 'X', not LF"},
      {"line too long", good.substr(0, kLineEndOffset) + "AA", false, false,
       "no LF within 108 bytes"},
      {"line too short", good.substr(0, 50) + "\r\n" + good.substr(0, 56), false, false,
       "the line is 52 bytes long"},
      {"empty line", "\r\n" + good.substr(0, kLine - 2), false, false, "the line is 2 bytes long"},
      {"torn", good.substr(0, 70), false, false,
       "torn last line: the file ends after 70 of its 108"},
      {"torn before its LF", good.substr(0, kLine - 1), false, false, "torn last line"},
      {"digitless first line", digitless + digitless.substr(0, kLine - kDigitlessLineLength), true,
       true, "rerun quillfinch with TreeMethod Y or Z"},
      {"digitless file of one line", digitless, true, true, "the file has no counts"},
      {"digitless later line", digitless + digitless.substr(0, kLine - kDigitlessLineLength), false,
       false, "the line is 98 bytes long"},
  };
}

TEST(ReportLineCheckTest, RefusesAndDescribesEveryOtherForm) {
  for (const BadLine& c : BadLines()) {
    SCOPED_TRACE(c.name);
    // The parser is given no length and expects a whole line, so the shorter entries, such as the
    // one torn after 70 bytes, go only to the description, which is told their size.
    if (c.bytes.size() == kLine) {
      uint32_t count = 0;
      EXPECT_FALSE(ParseCountedLine(c.bytes.data(), &count));
    }
    LineFault fault = DescribeLineFault(c.bytes.data(), c.bytes.size(), c.first_line);
    EXPECT_EQ(c.uncounted, fault.uncounted);
    EXPECT_NE(std::string::npos, fault.what.find(c.words)) << fault.what;
  }
}

TEST(ReportLineCheckTest, EveryRefusedLineHasAReasonOfItsOwn) {
  // Any byte of a good line changed to a byte of another class: refused, and
  // described by more than the fallback.
  const std::string good = Line(1, Phrase(4));
  const std::string counted = Line(70007, Phrase(5));
  for (const std::string& base : {good, counted}) {
    for (size_t at = 0; at < kLine; at++) {
      for (char byte : {'\0', '\t', '\n', '\r', ' ', ',', '0', '7', 'A', 'F', 'a', 'g', '\x80'}) {
        std::string line = Changed(base, at, std::string(1, byte));
        uint32_t count = 0;
        // Some changes leave a good line: a 7 at offset 0 turns 0,000,001 into 7,000,001, and a
        // hex digit may replace another. A 0 at offset 8 makes the count zero and is refused.
        if (ParseCountedLine(line.data(), &count)) continue;
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(byte) << " at " << at);
        LineFault fault = DescribeLineFault(line.data(), line.size(), true);
        EXPECT_EQ(std::string::npos, fault.what.find(kFallback)) << fault.what;
        // The line is passed as the first of its file, yet one wrong byte must not make it look
        // like a file written without counts.
        EXPECT_FALSE(fault.uncounted);
      }
    }
  }
}

// ---------------------------------------------------------------- scans

struct ScanResult {
  // True only if every piece was accepted and the end of the file was too.
  bool whole;
  uint64_t lines;
  uint64_t windows;
  // Counted from 1; meaningful only when the scan was refused.
  uint64_t fault_line;
  std::vector<SpectrumRow> rows;
  std::vector<TopBlock> top;
};

// A piece size of 0 would never advance through a file that has bytes; for an empty file the loop
// does not run at all.
ScanResult ScanInPieces(const std::string& file, size_t piece, uint32_t top) {
  BlockTally tally;
  InitBlockTally(&tally, top);
  OutFileScan scan;
  // The scan is handed the tally's address, so the tally is initialised first and must outlive the
  // scan.
  StartOutFileScan(&scan, &tally);
  bool whole = true;
  // Feeding stops at the first refused piece, so the fault that was found stays the one reported.
  for (size_t at = 0; at < file.size() && whole; at += piece) {
    size_t size = std::min(piece, file.size() - at);
    whole = ScanOutFileBytes(&scan, file.data() + at, size);
  }
  // The finish call stands first so that it runs even after a refusal. It is also what finds a
  // torn last line, since until then more bytes could follow.
  whole = FinishOutFileScan(&scan) && whole;
  ScanResult result;
  result.whole = whole;
  result.lines = scan.lines;
  result.windows = scan.windows;
  result.fault_line = scan.fault_line;
  result.rows = SpectrumRows(tally);
  result.top = RankedTopBlocks(tally);
  return result;
}

bool SameTop(const std::vector<TopBlock>& a, const std::vector<TopBlock>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Order matters here: both lists must hold the same counts and phrases at the same ranks.
    if (a[i].count != b[i].count || memcmp(a[i].phrase, b[i].phrase, kPhraseLength) != 0) {
      return false;
    }
  }
  return true;
}

TEST(ReportScanTest, PiecesOfEverySizeGiveTheTallyOfTheWhole) {
  const uint32_t kLines = 40;
  // Of 40 lines, six get counts 5, 12, 19, 26, 33 and 40 and one the limit. The top six are
  // therefore the limit and 40 down to 12, with no tie at the cut.
  const uint32_t kTop = 6;
  const std::string file = CountedFile(kLines);
  ScanResult whole = ScanInPieces(file, file.size(), kTop);
  ASSERT_TRUE(whole.whole);
  EXPECT_EQ(kLines, whole.lines);
  uint64_t windows = 0;
  for (uint32_t i = 0; i < kLines; i++) windows += CountOf(i);
  EXPECT_EQ(windows, whole.windows);
  ASSERT_EQ(kTop, whole.top.size());
  EXPECT_EQ(kCountLimit, whole.top[0].count);
  // Just one line has the limit as its count, and the row of the largest count comes last.
  EXPECT_EQ(SpectrumRow(kCountLimit, 1), whole.rows.back());
  // Sizes 1 to 325 cover pieces within one line, pieces that end exactly with a line, and pieces
  // that span several lines with a cut at either end.
  for (size_t piece = 1; piece <= 3 * kLine + 1; piece++) {
    SCOPED_TRACE(piece);
    ScanResult cut = ScanInPieces(file, piece, kTop);
    EXPECT_TRUE(cut.whole);
    EXPECT_EQ(whole.lines, cut.lines);
    EXPECT_EQ(whole.windows, cut.windows);
    EXPECT_EQ(whole.rows, cut.rows);
    EXPECT_TRUE(SameTop(whole.top, cut.top));
  }
}

struct FaultCase {
  const char* name;
  size_t at;          // offset of the change in the file
  std::string bytes;  // what goes there; empty: the file ends at `at`
  uint64_t fault_line;
};

TEST(ReportScanTest, AFaultIsNamedByItsLineHoweverTheFileIsCut) {
  const uint32_t kLines = 12;
  const std::string file = CountedFile(kLines);
  const FaultCase cases[] = {
      {"count 0 in line 1", 0, "0,000,000", 1},
      {"lower case in line 5", 4 * kLine + kPhraseOffset + 7, "e", 5},
      {"bare LF in line 9", 8 * kLine + kLineEndOffset, "\n", 9},
      {"torn line 12", 11 * kLine + 40, "", 12},
      {"torn just before LF", kLines * kLine - 1, "", 12},
  };
  for (const FaultCase& c : cases) {
    std::string bad = c.bytes.empty() ? file.substr(0, c.at) : Changed(file, c.at, c.bytes);
    // With pieces of 107 or 109 bytes the cut moves by one byte from line to line, while 108 cuts
    // between lines.
    for (size_t piece :
         {size_t(1), size_t(5), size_t(107), kLine, size_t(109), size_t(500), bad.size()}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      ScanResult cut = ScanInPieces(bad, piece, 0);
      EXPECT_FALSE(cut.whole);
      EXPECT_EQ(c.fault_line, cut.fault_line);
      EXPECT_EQ(c.fault_line - 1, cut.lines);
    }
  }
}

TEST(ReportScanTest, AnEmptyFileHoldsNoBlocks) {
  // No bytes are fed, so the result comes from starting and finishing alone; ending at a line
  // boundary, even the very first, is not a torn line.
  ScanResult empty = ScanInPieces("", 1, 3);
  EXPECT_TRUE(empty.whole);
  EXPECT_EQ(0u, empty.lines);
  EXPECT_EQ(0u, empty.windows);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.top.empty());
}

// ---------------------------------------------------------------- files

class ReportReadOutFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders; a
    // folder left over under the same name makes mkdir fail.
    folder_ = testing::TempDir() + "report_test." + std::to_string(getpid());
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty folder.
    for (const std::string& name : written_) unlink(name.c_str());
    rmdir(folder_.c_str());
  }
  std::string Write(const char* name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and the path is returned all the same.
    EXPECT_NE(nullptr, file);
    if (file == nullptr) return path;
    EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), file));
    fclose(file);
    written_.push_back(path);
    return path;
  }
  std::string folder_;
  std::vector<std::string> written_;
};

TEST_F(ReportReadOutFileTest, ReadsAWholeFileInBlocksOfAnySize) {
  const std::string file = CountedFile(30);
  std::string path = Write("out", file);
  ScanResult expected = ScanInPieces(file, file.size(), 4);
  // The file is 30 * 108 = 3,240 bytes, so blocks of 1,000 split it into three full reads and one
  // of 240 bytes, none ending with a line except the last.
  for (size_t block : {size_t(1), size_t(100), kLine, size_t(1000), kReadBlockSize}) {
    SCOPED_TRACE(block);
    // A new tally for each block size keeps the counts of one reading out of the next.
    BlockTally tally;
    InitBlockTally(&tally, 4);
    OutFileRead reading;
    ASSERT_EQ(kOutFileRead, ReadOutFile(path.c_str(), block, &tally, &reading));
    EXPECT_EQ(expected.lines, reading.scan.lines);
    EXPECT_EQ(expected.windows, reading.scan.windows);
    EXPECT_EQ(expected.rows, SpectrumRows(tally));
    EXPECT_TRUE(SameTop(expected.top, RankedTopBlocks(tally)));
  }
}

TEST_F(ReportReadOutFileTest, TellsAFaultFromAFileThatCannotBeRead) {
  std::string bad = Write("bad", Changed(CountedFile(3), 2 * kLine + 20, "x"));
  std::string missing = folder_ + "/missing";
  struct Case {
    std::string path;
    OutFileOutcome outcome;
    int error;
  };
  // A folder can be opened for reading but reading it fails with EISDIR, which tells the read
  // error apart from the open error. A bad line is no system error, so its error is 0.
  const Case cases[] = {{bad, kOutFileBadLine, 0},
                        {missing, kOutFileCannotOpen, ENOENT},
                        {folder_, kOutFileCannotRead, EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BlockTally tally;
    InitBlockTally(&tally, 0);
    OutFileRead reading;
    EXPECT_EQ(c.outcome, ReadOutFile(c.path.c_str(), kReadBlockSize, &tally, &reading));
    EXPECT_EQ(c.error, reading.error);
  }
  BlockTally tally;
  InitBlockTally(&tally, 0);
  OutFileRead reading;
  // Read again for its details, since the results in the loop are gone; the outcome was already
  // checked there.
  ReadOutFile(bad.c_str(), kReadBlockSize, &tally, &reading);
  EXPECT_EQ(3u, reading.scan.fault_line);
  EXPECT_NE(std::string::npos, reading.scan.fault.what.find("not a hex digit"));
}

}  // namespace
