// The checked reader of quillfinch-report: the fixed-offset check of one
// counted line, and of one files line, against tables of good and bad
// lines, the description every refused line gets, the form told from a
// file's first bytes, and the scan of a file fed in pieces of every size (a
// line cut anywhere is read as if whole, a fault is named by its line, a
// line of the other form is refused by its number).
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

// The parser takes a pointer and no length, so the tests compare a line's size with this before
// they hand it over. The 108 bytes are a 9-byte count, a TAB, 96 hex characters, CR and LF.
constexpr size_t kLine = kCountedLineLength;
// Searched for in the descriptions: a refused line whose description holds this text was given no
// reason of its own.
const char kFallback[] = "not a counted line";

// A phrase of 96 upper-case hex characters that differs with seed.
std::string Phrase(uint32_t seed) {
  // Upper case only, because the checked lines refuse 'a' to 'f'.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string phrase;
  // Unsigned arithmetic wraps modulo 2^32, so a large seed is as good as a small one, and the same
  // seed gives the same phrase in each test.
  uint32_t state = seed * 2654435761u + 1;
  for (int i = 0; i < kPhraseLength; i++) {
    state = state * 1103515245u + 12345u;
    // The digit is taken from bits 16 to 19, since the low bits of such a generator repeat after a
    // few steps: the lowest one merely alternates.
    phrase.push_back(kDigits[(state >> 16) & 0xF]);
  }
  return phrase;
}

// The counted line of count and phrase, as the tool writes it.
std::string Line(uint32_t count, const std::string& phrase) {
  // The field has no room for a terminating NUL, so the string is built from it with an explicit
  // length. A count of 345 becomes "0,000,345".
  char field[kCountFieldLength];
  FormatCountField(field, count);
  return std::string(field, kCountFieldLength) + "\t" + phrase + "\r\n";
}

// The files line of count, files and phrase, as the tool writes it.
std::string FilesLine(uint32_t count, uint32_t files, const std::string& phrase) {
  char count_field[kCountFieldLength];
  char files_field[kCountFieldLength];
  FormatCountField(count_field, count);
  FormatCountField(files_field, files);
  // The files field starts at offset 10, where a counted line has its phrase. The phrase moves to
  // offset 20, its end to 116, and the line is 118 bytes long.
  return std::string(count_field, kCountFieldLength) + "\t" +
         std::string(files_field, kCountFieldLength) + "\t" + phrase + "\r\n";
}

// The counts of the lines of a test file: mostly 1, some more, one saturated.
uint32_t CountOf(uint32_t index) {
  // Indices 3, 10, 17, 24, 31 and 38 get the counts 5, 12, 19, 26, 33 and 40. They all differ, so
  // a short top list by count has no ties to break among them.
  if (index % 7 == 3) return index + 2;
  // 11 % 7 is 4, so the rule above does not catch this index. A file needs at least 12 lines to
  // hold the saturated count.
  if (index == 11) return kCountLimit;
  return 1;
}

std::string CountedFile(uint32_t lines) {
  std::string file;
  for (uint32_t i = 0; i < lines; i++) file += Line(CountOf(i), Phrase(i));
  return file;
}

// The files of the lines of a test file: 1, or some up to the count.
uint32_t FilesOf(uint32_t index) {
  uint32_t count = CountOf(index);
  // The remainder is below the count, so the result lies between 1 and the count, as the reader
  // demands. Index 3 has count 5 and gets 1 + 21 % 5 = 2 files; index 10 has count 12 and gets 1 +
  // 70 % 12 = 11.
  return count == 1 ? 1 : 1 + (index * 7) % count;
}

std::string FilesFile(uint32_t lines) {
  std::string file;
  // Count, files and phrase all follow from the index, so a test can build the expected tally from
  // the same three functions without parsing the file.
  for (uint32_t i = 0; i < lines; i++) file += FilesLine(CountOf(i), FilesOf(i), Phrase(i));
  return file;
}

// Overwrites bytes in place, so the lines behind the change keep their offsets as long as the new
// bytes end within the text. The bytes come as a std::string so that they can hold a NUL; one has
// to be built with its length, since a literal would end at it.
std::string Changed(std::string text, size_t at, const std::string& bytes) {
  return text.replace(at, bytes.size(), bytes);
}

// ---------------------------------------------------------------- one line

TEST(ReportHexCheckTest, EveryByteInEveryLaneOfAWord) {
  for (int lane = 0; lane < 8; lane++) {
    for (int byte = 0; byte < 256; byte++) {
      // A check of eight bytes at once can let a carry run from one byte into the next, so the
      // other seven bytes vary too: two hex digits, and two values that are not hex and differ
      // from each other in the top bit alone.
      for (char neighbour : {'0', 'F', '\x7F', '\xFF'}) {
        unsigned char bytes[8];
        memset(bytes, static_cast<unsigned char>(neighbour), sizeof bytes);
        bytes[lane] = static_cast<unsigned char>(byte);
        uint64_t word;
        // Copied rather than cast, which keeps clear of alignment and aliasing rules. The byte
        // order of the machine does not matter, since each lane gets its turn.
        memcpy(&word, bytes, sizeof word);
        bool hex = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F');
        bool neighbour_hex = neighbour == '0' || neighbour == 'F';
        SCOPED_TRACE(testing::Message() << "lane " << lane << " byte " << byte << " beside "
                                        << static_cast<int>(static_cast<unsigned char>(neighbour)));
        // The word passes only if all eight bytes are hex digits, so a good byte among bad
        // neighbours must still be refused.
        EXPECT_EQ(hex && neighbour_hex, IsUpperHexWord(word));
      }
    }
  }
}

TEST(ReportHexCheckTest, EveryByteAtEveryPlaceOfAPhrase) {
  // The phrase is good as it stands, so after one byte is changed that byte alone decides the
  // answer.
  const std::string phrase = Phrase(9);
  for (int at = 0; at < kPhraseLength; at++) {
    for (int byte = 0; byte < 256; byte++) {
      std::string changed = phrase;
      changed[static_cast<size_t>(at)] = static_cast<char>(byte);
      bool hex = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F');
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      // The word path, the vector path where it is built, and the general entry point are held to
      // the same expectation, so they cannot drift apart unnoticed.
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
  // The pairs 9 and 10, and 999 and 1000, lie on both sides of a new digit and of the first comma
  // group; the last two values are the top of the range.
  const GoodLine cases[] = {
      {1}, {2}, {9}, {10}, {999}, {1000}, {1234567}, {9999998}, {kCountLimit},
  };
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.count);
    std::string line = Line(c.count, Phrase(c.count));
    // Starts at 0, which no good line holds, so a parser that returns true without storing the
    // count fails the comparison below.
    uint32_t count = 0;
    EXPECT_TRUE(ParseCountedLine(line.data(), &count));
    EXPECT_EQ(c.count, count);
  }
}

struct BadLine {
  const char* name;
  std::string bytes;  // the line as the reader sees it: 108 bytes, or fewer at the end
  // Handed to DescribeLineFault: a line without a count is put down to a file without counts only
  // where it is the first line.
  bool first_line;
  // The expected LineFault::uncounted, true for a digitless line at the head of a file and false
  // for the same line further on.
  bool uncounted;
  // A part of the expected text is enough, so the rest of the wording can change without breaking
  // the table.
  const char* words;  // in the description
};

std::vector<BadLine> BadLines() {
  const std::string good = Line(1, Phrase(1));
  const std::string counted = Line(345, Phrase(2));
  // A phrase and its CR LF with no count before it: 98 bytes, 10 fewer than a counted line.
  const std::string digitless = Phrase(3) + "\r\n";
  // Cases with an early line end are filled up to 108 bytes with the start of a next line, as a
  // reader's window would be: 50 bytes, CR LF and 56 more. The torn cases stay short, which stands
  // for the end of the file. Columns in the texts count from 1, so the TAB at offset 9 is column
  // 10.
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
    // ParseCountedLine is told no length and checks fixed offsets, so a shorter case must not
    // reach it; such a case goes to the description alone.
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
  // A count with digits in two comma groups, "0,070,007", so that changes also hit digits other
  // than leading zeros.
  const std::string counted = Line(70007, Phrase(5));
  for (const std::string& base : {good, counted}) {
    for (size_t at = 0; at < kLine; at++) {
      for (char byte : {'\0', '\t', '\n', '\r', ' ', ',', '0', '7', 'A', 'F', 'a', 'g', '\x80'}) {
        std::string line = Changed(base, at, std::string(1, byte));
        uint32_t count = 0;
        // Some changes leave a good line, such as a '7' for the last digit of the count or an 'A'
        // in the phrase, and there is nothing to describe. A '0' for the only 1 of the first line
        // does go on, as count 0.
        if (ParseCountedLine(line.data(), &count)) continue;
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(byte) << " at " << at);
        // Passed as a first line on purpose: that is where a line may be called uncounted, and one
        // wrong byte in a counted line must not lead to that verdict.
        LineFault fault = DescribeLineFault(line.data(), line.size(), true);
        EXPECT_EQ(std::string::npos, fault.what.find(kFallback)) << fault.what;
        EXPECT_FALSE(fault.uncounted);
      }
    }
  }
}

// ---------------------------------------------------------------- one files line

constexpr size_t kFilesLine = kFilesLineLength;
// Plays the part of kFallback for lines described under the files form.
const char kFilesFallback[] = "not a files line";

struct GoodFilesLine {
  uint32_t count;
  uint32_t files;
};

TEST(ReportFilesLineCheckTest, AcceptsEveryCountAndFilesTheToolWrites) {
  // Files may equal the count but not exceed it, so the table holds equal pairs at 1, 2, 1,000 and
  // the limit as well as pairs far apart.
  const GoodFilesLine cases[] = {
      {1, 1},    {2, 1},          {2, 2},       {10, 9},           {999, 1},
      {1000, 1000}, {1234567, 7654}, {9999998, 2}, {kCountLimit, 1}, {kCountLimit, kCountLimit},
  };
  for (const GoodFilesLine& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " in " << c.files);
    std::string line = FilesLine(c.count, c.files, Phrase(c.count));
    // ParseFilesLine gets no length either, so a line of the wrong size has to stop the test
    // before the call.
    ASSERT_EQ(kFilesLine, line.size());
    uint32_t count = 0, files = 0;
    EXPECT_TRUE(ParseFilesLine(line.data(), &count, &files));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.files, files);
  }
}

// The same two expectations, refusal and wording, for the 118-byte form. It adds the faults a
// second number brings: a bad or zero files field, a missing second TAB, and more files than the
// count.
std::vector<BadLine> BadFilesLines() {
  const std::string good = FilesLine(1, 1, Phrase(1));
  const std::string held = FilesLine(345, 12, Phrase(2));
  const std::string counted = Line(345, Phrase(2));
  // Where two rules are broken the table fixes which one is named: count 0 beside files 1 is
  // reported as count 0, not as files above the count. A counted line at the end of the file is
  // 108 bytes, short of 118, yet it is to be named by its form and not as torn.
  return {
      {"count 0", Changed(good, 0, "0,000,000"), false, false, "count 0,000,000"},
      {"files 0", Changed(held, kFilesOffset, "0,000,000"), false, false, "files 0,000,000"},
      {"letter in the count", Changed(held, 3, "x"), false, false, "bad count field \"0,0x0,345\""},
      {"letter in the files", Changed(held, kFilesOffset + 7, "y"), false, false,
       "bad files field \"0,000,0y2\""},
      {"files without commas", Changed(held, kFilesOffset, "000000012"), false, false,
       "bad files field"},
      {"no TAB after the count", Changed(held, kTabOffset, " "), false, false,
       "no TAB after the count: column 10"},
      {"no TAB after the files", Changed(held, kFilesTabOffset, " "), false, false,
       "no TAB after the files: column 20 is byte 0x20"},
      {"files above the count", FilesLine(3, 5, Phrase(6)), false, false,
       "files 0,000,005 above the count 0,000,003"},
      {"files above a count of 1", Changed(good, kFilesOffset, "0,000,002"), false, false,
       "files 0,000,002 above the count 0,000,001"},
      {"lower-case hex", Changed(good, kFilesPhraseOffset + 5, "c"), false, false,
       "lower-case hex digit 'c' at column 26"},
      {"letter past F", Changed(held, kFilesPhraseOffset, "G"), false, false,
       "'G' at column 21 is not a hex digit"},
      {"high byte in the phrase", Changed(good, kFilesLineEndOffset - 1, "\xC3"), false, false,
       "byte 0xC3 at column 116"},
      {"bare LF at the end", good.substr(0, kFilesLineEndOffset) + "\n" + good.substr(0, 1), false,
       false, "bare LF at column 117"},
      {"CR without LF", Changed(good, kFilesLineEndOffset + 1, "X"), false, false,
       "CR at column 117 is followed by 'X', not LF"},
      {"line too long", good.substr(0, kFilesLineEndOffset) + "AA", false, false,
       "no LF within 118 bytes: the line is longer than a files line"},
      {"line too short", good.substr(0, 50) + "\r\n" + good.substr(0, 66), false, false,
       "the line is 52 bytes long with its CR LF, not 118"},
      {"torn", good.substr(0, 70), false, false,
       "torn last line: the file ends after 70 of its 118"},
      {"a counted line", counted + good.substr(0, kFilesLine - kLine), false, false,
       "a line of the counted form (count TAB 96 hex characters CR LF) in an OutFile of the "
       "files form"},
      {"a counted line at the end", counted, false, false, "a line of the counted form"},
  };
}

TEST(ReportFilesLineCheckTest, RefusesAndDescribesEveryOtherForm) {
  for (const BadLine& c : BadFilesLines()) {
    SCOPED_TRACE(c.name);
    // The counted line at the end and the torn line are shorter than 118 bytes, so they skip the
    // parser, which would read beyond them.
    if (c.bytes.size() == kFilesLine) {
      uint32_t count = 0, files = 0;
      EXPECT_FALSE(ParseFilesLine(c.bytes.data(), &count, &files));
    }
    // The form is passed here because the same bytes are described differently in a counted file;
    // it decides the expected length and columns.
    LineFault fault = DescribeLineFault(c.bytes.data(), c.bytes.size(), c.first_line, kFilesLines);
    EXPECT_EQ(c.uncounted, fault.uncounted);
    EXPECT_NE(std::string::npos, fault.what.find(c.words)) << fault.what;
  }
}

TEST(ReportFilesLineCheckTest, EveryRefusedLineHasAReasonOfItsOwn) {
  const std::string good = FilesLine(1, 1, Phrase(4));
  // Its files are far below its count, so a changed files digit often leaves the line good, while
  // in the line above any larger files number is already a fault.
  const std::string held = FilesLine(70007, 707, Phrase(5));
  for (const std::string& base : {good, held}) {
    for (size_t at = 0; at < kFilesLine; at++) {
      for (char byte : {'\0', '\t', '\n', '\r', ' ', ',', '0', '7', '9', 'A', 'F', 'a', 'g', '\x80'}) {
        std::string line = Changed(base, at, std::string(1, byte));
        uint32_t count = 0, files = 0;
        // With 707 files in 70,007, a '9' for the last files digit gives 709 and the line still
        // parses. The same change to the line with files 1 and count 1 gives 9, which is refused.
        if (ParseFilesLine(line.data(), &count, &files)) continue;
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(byte) << " at " << at);
        LineFault fault = DescribeLineFault(line.data(), line.size(), true, kFilesLines);
        EXPECT_EQ(std::string::npos, fault.what.find(kFilesFallback)) << fault.what;
        EXPECT_FALSE(fault.uncounted);
      }
    }
  }
}

TEST(ReportLineCheckTest, AFilesLineInACountedFileIsNamedAsSuch) {
  const std::string files = FilesLine(20, 3, Phrase(8));
  // Only the first 108 of the line's 118 bytes are passed, as much as a counted line takes. The
  // form must therefore be recognised without the CR LF, which starts at offset 116.
  LineFault fault = DescribeLineFault(files.data(), kLine, false, kCountedLines);
  EXPECT_NE(std::string::npos,
            fault.what.find("a line of the files form (count TAB files TAB 96 hex characters CR "
                            "LF) in an OutFile of the counted form"))
      << fault.what;
}

struct HeadCase {
  const char* name;
  std::string bytes;
  LineForm form;
};

TEST(ReportFormTest, TheFormIsToldFromTheFirstBytes) {
  const std::string counted = Line(1, Phrase(1));
  const std::string files = FilesLine(2, 2, Phrase(2));
  const std::string digitless = Phrase(3) + "\r\n";
  // The second TAB, at offset 19, is what a head must reach to count as a files line: 20 bytes
  // suffice, 19 do not. A TAB there is not enough by itself, as the counted line with one in its
  // phrase shows. Whatever does not look like a files line, even nothing at all, is taken as
  // counted.
  const HeadCase cases[] = {
      {"counted", counted, kCountedLines},
      {"counted, TAB in the phrase", Changed(counted, kFilesTabOffset, "\t"), kCountedLines},
      {"counted, torn", counted.substr(0, 40), kCountedLines},
      {"files", files, kFilesLines},
      {"files, no CR LF", Changed(files, kFilesLineEndOffset, "AA"), kFilesLines},
      {"files, torn after its second TAB", files.substr(0, kFilesTabOffset + 1), kFilesLines},
      {"files, torn before its second TAB", files.substr(0, kFilesTabOffset), kCountedLines},
      {"digitless", digitless + digitless, kCountedLines},
      {"nothing", "", kCountedLines},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe never gets more than kFormProbeLength bytes, so the form cannot come to depend on
    // anything later in the line.
    size_t size = std::min(c.bytes.size(), kFormProbeLength);
    EXPECT_EQ(c.form, LineFormOfHead(c.bytes.data(), size));
  }
}

// ---------------------------------------------------------------- scans

struct ScanResult {
  // False if a piece was refused or if the end of the file was.
  bool whole;
  uint64_t lines;
  uint64_t windows;
  // Counted from 1; 0 where no line is at fault, as when the whole file is refused for its form.
  uint64_t fault_line;
  std::string fault;
  // Set where files were needed and the file has none, which is kept apart from a fault in a line.
  bool no_files;
  LineForm form;
  // Taken from the tally and not from the scan, to show that the scan switched the tally over to
  // files.
  bool counts_files;
  std::vector<SpectrumRow> rows;
  std::vector<SpectrumRow> files_rows;
  std::vector<TopBlock> top;
};

// Runs one whole scan over bytes in memory: start, feed, finish. The piece must not be 0 for a
// file that has bytes, or the loop would not advance.
ScanResult ScanInPieces(const std::string& file, size_t piece, uint32_t top,
                        TopOrder order = kTopByCount, bool files_needed = false) {
  BlockTally tally;
  // The tally starts without files even where the file has them; the tests of files files expect
  // counts_files to be true afterwards, so the scan itself has to turn it on.
  InitBlockTally(&tally, top, false, order);
  OutFileScan scan;
  StartOutFileScan(&scan, &tally, files_needed);
  bool whole = true;
  // Feeding stops at the first refused piece, so the fault and the line count read below are those
  // of that moment.
  for (size_t at = 0; at < file.size() && whole; at += piece) {
    size_t size = std::min(piece, file.size() - at);
    whole = ScanOutFileBytes(&scan, file.data() + at, size);
  }
  // The finish stands before the && so that it also runs after a refused piece, while the && keeps
  // that refusal. It is needed after good pieces too, since a torn last line shows only when no
  // more bytes come, and for an empty file it is the only step.
  whole = FinishOutFileScan(&scan) && whole;
  ScanResult result;
  result.whole = whole;
  result.lines = scan.lines;
  result.windows = scan.windows;
  result.fault_line = scan.fault_line;
  result.fault = scan.fault.what;
  result.no_files = scan.no_files;
  result.form = scan.form;
  result.counts_files = tally.counts_files;
  result.rows = SpectrumRows(tally);
  result.files_rows = FilesSpectrumRows(tally);
  result.top = RankedTopBlocks(tally);
  return result;
}

// Compares place by place, so two lists with the same blocks in another order are not the same:
// the ranking is checked along with the contents.
bool SameTop(const std::vector<TopBlock>& a, const std::vector<TopBlock>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].count != b[i].count || a[i].files != b[i].files ||
        memcmp(a[i].phrase, b[i].phrase, kPhraseLength) != 0) {
      return false;
    }
  }
  return true;
}

TEST(ReportScanTest, PiecesOfEverySizeGiveTheTallyOfTheWhole) {
  const uint32_t kLines = 40;
  // Of the 40 lines, seven have a count above 1, all different. The top six are the saturated one,
  // then 40, 33, 26, 19 and 12; the block with count 5 must be pushed out.
  const uint32_t kTop = 6;
  const std::string file = CountedFile(kLines);
  ScanResult whole = ScanInPieces(file, file.size(), kTop);
  ASSERT_TRUE(whole.whole);
  EXPECT_EQ(kLines, whole.lines);
  // Summed from CountOf and not taken from the scan, so the reference result is itself checked
  // before the pieces are compared with it.
  uint64_t windows = 0;
  for (uint32_t i = 0; i < kLines; i++) windows += CountOf(i);
  EXPECT_EQ(windows, whole.windows);
  ASSERT_EQ(kTop, whole.top.size());
  EXPECT_EQ(kCountLimit, whole.top[0].count);
  // The highest count comes last in the rows, and one block alone has it.
  EXPECT_EQ(SpectrumRow(kCountLimit, 1), whole.rows.back());
  // From 1 to 325 bytes: lines spread over many pieces, pieces that end exactly with a line, and
  // pieces that hold several lines and the start of another.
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
    // Pieces of 107 and 109 bytes shift the cut by one byte from line to line, while 108 cuts
    // between lines; the last size feeds the file in one go.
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
  ScanResult empty = ScanInPieces("", 1, 3);
  EXPECT_TRUE(empty.whole);
  EXPECT_EQ(0u, empty.lines);
  EXPECT_EQ(0u, empty.windows);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.top.empty());
}

TEST(ReportScanTest, AFilesFileInPiecesOfEverySizeGivesTheTallyOfTheWhole) {
  const uint32_t kLines = 40;
  const uint32_t kTop = 6;
  const std::string file = FilesFile(kLines);
  // The tally a run keeps of the same blocks.
  BlockTally expected;
  // Filled by TallyBlock directly, so the scan is compared with a tally that no reader had a part
  // in. By files the top six are 78, 27, 20, 13, 11 and 6, and the block in 2 files falls out.
  InitBlockTally(&expected, kTop, true, kTopByFiles);
  uint64_t windows = 0;
  for (uint32_t i = 0; i < kLines; i++) {
    const std::string phrase = Phrase(i);
    TallyBlock(&expected, CountOf(i), FilesOf(i), reinterpret_cast<const uint8_t*>(phrase.data()));
    windows += CountOf(i);
  }
  // Guards the test data: if FilesOf gave nearly every block the same number, the comparison of
  // the files rows would prove little.
  ASSERT_GT(FilesSpectrumRows(expected).size(), 2u);
  for (size_t piece = 1; piece <= 3 * kFilesLine + 1; piece++) {
    SCOPED_TRACE(piece);
    ScanResult cut = ScanInPieces(file, piece, kTop, kTopByFiles);
    EXPECT_TRUE(cut.whole) << cut.fault;
    EXPECT_EQ(kFilesLines, cut.form);
    EXPECT_TRUE(cut.counts_files);
    EXPECT_EQ(kLines, cut.lines);
    EXPECT_EQ(windows, cut.windows);
    EXPECT_EQ(SpectrumRows(expected), cut.rows);
    EXPECT_EQ(FilesSpectrumRows(expected), cut.files_rows);
    EXPECT_TRUE(SameTop(RankedTopBlocks(expected), cut.top));
  }
}

TEST(ReportScanTest, AFaultInAFilesFileIsNamedByItsLineHoweverTheFileIsCut) {
  const uint32_t kLines = 12;
  const std::string file = FilesFile(kLines);
  const std::string counted = CountedFile(kLines);
  const FaultCase cases[] = {
      {"files 0 in line 1", kFilesOffset, "0,000,000", 1},
      {"no second TAB in line 4", 3 * kFilesLine + kFilesTabOffset, " ", 4},
      {"files above the count in line 6", 5 * kFilesLine + kFilesOffset, "9,999,999", 6},
      {"lower case in line 5", 4 * kFilesLine + kFilesPhraseOffset + 7, "e", 5},
      {"torn line 12", 11 * kFilesLine + 40, "", 12},
      {"a counted line for line 7", 6 * kFilesLine, counted.substr(0, kLine), 7},
  };
  for (const FaultCase& c : cases) {
    std::string bad = c.bytes.empty() ? file.substr(0, c.at) : Changed(file, c.at, c.bytes);
    // 19 and 20 lie on both sides of the second TAB: a first piece of 19 bytes ends just before
    // it, so the form cannot be told until more bytes come.
    for (size_t piece : {size_t(1), size_t(19), size_t(20), kLine, kFilesLine, size_t(119),
                         size_t(500), bad.size()}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      ScanResult cut = ScanInPieces(bad, piece, 0);
      EXPECT_FALSE(cut.whole);
      EXPECT_EQ(c.fault_line, cut.fault_line);
      EXPECT_EQ(c.fault_line - 1, cut.lines);
      // This scan did not ask for files, so a bad line must not be reported as a file without
      // them.
      EXPECT_FALSE(cut.no_files);
    }
  }
}

struct FormChange {
  const char* name;
  std::string file;
  uint64_t fault_line;
  const char* words;
};

TEST(ReportScanTest, ALineOfTheOtherFormMidFileIsRefusedByItsNumber) {
  const std::string counted = CountedFile(6);
  const std::string files = FilesFile(6);
  const FormChange cases[] = {
      {"a files line in a counted file", counted.substr(0, 3 * kLine) + files.substr(0, kFilesLine) +
                                             counted.substr(3 * kLine),
       4, "a line of the files form"},
      {"a counted line in a files file", files.substr(0, 2 * kFilesLine) + counted.substr(0, kLine) +
                                             files.substr(2 * kFilesLine),
       3, "a line of the counted form"},
      {"a counted file after a files file", files + counted, 7, "a line of the counted form"},
      {"a files file after a counted file", counted + files, 7, "a line of the files form"},
  };
  for (const FormChange& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), kLine, kFilesLine, size_t(333), c.file.size()}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      ScanResult cut = ScanInPieces(c.file, piece, 0);
      EXPECT_FALSE(cut.whole);
      EXPECT_EQ(c.fault_line, cut.fault_line);
      // The text must name the form of the offending line, not merely say that some byte is wrong.
      EXPECT_NE(std::string::npos, cut.fault.find(c.words)) << cut.fault;
    }
  }
}

struct NeededCase {
  const char* name;
  std::string file;
  bool whole;
  bool no_files;
  bool counts_files;
};

TEST(ReportScanTest, FilesNeededRefuseACountedFileAtOnce) {
  const std::string digitless = Phrase(3) + "\r\n";
  // The needed form is checked ahead of the lines: the stray "x" at the end and the missing counts
  // of the digitless file are not what is reported. An empty file contradicts neither form, so it
  // passes and takes the one that was asked for.
  const NeededCase cases[] = {
      {"a files file", FilesFile(5), true, false, true},
      {"a counted file", CountedFile(5), false, true, false},
      {"a counted file, bad further on", CountedFile(5) + "x", false, true, false},
      {"a digitless file", digitless + digitless, false, true, false},
      {"an empty file, which may be either", "", true, false, true},
  };
  for (const NeededCase& c : cases) {
    // One more than the size keeps the piece above 0 for the empty file, and still feeds the
    // others in one go.
    for (size_t piece : {size_t(1), size_t(50), c.file.size() + 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      ScanResult cut = ScanInPieces(c.file, piece, 2, kTopByFiles, true);
      EXPECT_EQ(c.whole, cut.whole);
      EXPECT_EQ(c.no_files, cut.no_files);
      EXPECT_EQ(c.counts_files, cut.counts_files);
      EXPECT_EQ(c.whole ? c.file.size() / kFilesLine : 0u, cut.lines);  // nothing counted is tallied
      if (c.whole) {
        EXPECT_EQ(kFilesLines, cut.form);
      }
      if (c.no_files) {
        // The file as a whole is refused, so no line is named.
        EXPECT_EQ(0u, cut.fault_line);
      }
    }
  }
  // Without files needed the same counted file reads whole, and an empty
  // one is of the counted form.
  EXPECT_TRUE(ScanInPieces(CountedFile(5), 50, 2).whole);
  ScanResult empty = ScanInPieces("", 1, 2);
  EXPECT_TRUE(empty.whole);
  // With nothing read and no files asked for, the tally stays as ScanInPieces set it up, without
  // files.
  EXPECT_FALSE(empty.counts_files);
}

// ---------------------------------------------------------------- files

class ReportReadOutFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the name, so each must find the folder gone.
    folder_ = testing::TempDir() + "report_test." + std::to_string(getpid());
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty folder; one left behind would make
    // the mkdir of the next test fail.
    for (const std::string& name : written_) unlink(name.c_str());
    rmdir(folder_.c_str());
  }
  // Returns the path even if the file could not be written; the failure is recorded, and the test
  // goes on to fail at the read as well. EXPECT is used because ASSERT needs a function that
  // returns nothing.
  std::string Write(const char* name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, file);
    if (file == nullptr) return path;
    EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), file));
    fclose(file);
    written_.push_back(path);
    return path;
  }
  std::string folder_;
  // Paths that were opened for writing, for TearDown to unlink. A file put into the folder without
  // Write would keep rmdir from removing it.
  std::vector<std::string> written_;
};

TEST_F(ReportReadOutFileTest, ReadsAWholeFileInBlocksOfAnySize) {
  const std::string file = CountedFile(30);
  std::string path = Write("out", file);
  // The scan in memory is the reference, so a difference below comes from the reading in blocks
  // and not from the parsing.
  ScanResult expected = ScanInPieces(file, file.size(), 4);
  for (size_t block : {size_t(1), size_t(100), kLine, size_t(1000), kReadBlockSize}) {
    SCOPED_TRACE(block);
    // A new tally for each block size, since blocks add up in it and a second read would double
    // the counts.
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
  // The folder itself serves as the file that opens but cannot be read: opening a directory for
  // reading works, and the read then fails with EISDIR. A bad line is no system error, so its
  // error is 0.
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
  // Read once more for the details of the fault; the table above has already checked the outcome
  // of this file.
  ReadOutFile(bad.c_str(), kReadBlockSize, &tally, &reading);
  EXPECT_EQ(3u, reading.scan.fault_line);
  EXPECT_NE(std::string::npos, reading.scan.fault.what.find("not a hex digit"));
}

}  // namespace
