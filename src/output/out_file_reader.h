// The checked reader of a counted OutFile, for quillfinch-report and the
// library's line reader: it streams the file in large blocks, checks every
// line against the form a counted run writes, and tallies each block with
// its count (and files) into a BlockTally, the same tally a run keeps, so
// that the result files formed from it are those of the run that wrote the
// OutFile.
//
// A counted line is kCountedLineLength (108) bytes at fixed offsets:
//
//     offset  0..8    the count, "d,ddd,ddd", 0,000,001 to 9,999,999
//     offset  9       TAB
//     offset 10..105  the phrase, 96 upper-case hex characters
//     offset 106..107 CR LF
//
// A run with --files-per-block writes the files form, kFilesLineLength
// (118) bytes a line, the files of the block between count and phrase:
//
//     offset  0..8    the count, "d,ddd,ddd", 0,000,001 to 9,999,999
//     offset  9       TAB
//     offset 10..18   the files, "d,ddd,ddd", 0,000,001 up to the count
//     offset 19       TAB
//     offset 20..115  the phrase, 96 upper-case hex characters
//     offset 116..117 CR LF
//
// The form is told once, from the file's first kFormProbeLength bytes (see
// LineFormOfHead), and every line must then have it: a line of the other
// form further on is refused, named by its number, like any other fault.
//
// Design. Every line starts at a multiple of its length, so a line is
// checked in place, by fixed offsets, with no search for its end: the count
// of most lines, 0,000,001, is one comparison of ten bytes (count and TAB;
// twenty with the files), and the 96 phrase characters are checked sixteen
// at a time in vector registers (eight at a time as machine words where the
// build has no vectors). Each form has a scanning loop of its own, compiled
// from one template, so the counted form's loop is what it was before the
// files form existed. Only a line that fails this check is looked at again,
// byte by byte, to say what is wrong with it; that slow path runs once, as
// the reading stops there. A line cut by the end of a block is gathered in
// a carry of one line, so memory stays at the tally, the top heap and one
// block whatever the size of the file. The scanner takes bytes from any
// source (ReadOutFile feeds it a file's blocks; tests feed it strings cut
// anywhere).
//
// The digitless form (98-byte lines, TreeMethod y or z) holds no counts;
// it is told apart on the first line, so that its reader is told to rerun
// the tool in a counted mode rather than shown a fault of length.
#ifndef QUILLFINCH_OUTPUT_OUT_FILE_READER_H
#define QUILLFINCH_OUTPUT_OUT_FILE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "extract/block_window.h"
#include "extract/hex_vector.h"
#include "output/block_tally.h"
#include "output/phrase_writer.h"

// Where the fields of a counted line lie.
constexpr size_t kTabOffset = kCountFieldLength;                  // 9
constexpr size_t kPhraseOffset = kTabOffset + 1;                  // 10
constexpr size_t kLineEndOffset = kPhraseOffset + kPhraseLength;  // 106: CR, then LF
// Where the fields of a files line lie: the count and its TAB as above.
constexpr size_t kFilesOffset = kTabOffset + 1;                             // 10
constexpr size_t kFilesTabOffset = kFilesOffset + kCountFieldLength;        // 19
constexpr size_t kFilesPhraseOffset = kFilesTabOffset + 1;                  // 20
constexpr size_t kFilesLineEndOffset = kFilesPhraseOffset + kPhraseLength;  // 116: CR, then LF
static_assert(kFilesLineEndOffset + 2 == kFilesLineLength, "a files line ends in CR LF");
static_assert(kLineEndOffset + 2 == kCountedLineLength, "a counted line ends in CR LF");
// The bytes the form of a file is told from: a whole counted line, which
// is shorter than a files line.
constexpr size_t kFormProbeLength = kCountedLineLength;
static_assert(kFormProbeLength <= kFilesLineLength, "the probe is within the first line");
// The longest line of any form.
constexpr size_t kLongestLineLength = kFilesLineLength;
// The bytes a file is read in.
constexpr size_t kReadBlockSize = size_t(1) << 20;

// The ten bytes that start every line of count 1, the common case.
constexpr char kSingleCountHead[] = "0,000,001\t";
constexpr size_t kSingleCountHeadLength = sizeof kSingleCountHead - 1;
// The twenty bytes that start every files line of count 1 (and so files 1).
constexpr char kSingleFilesHead[] = "0,000,001\t0,000,001\t";
constexpr size_t kSingleFilesHeadLength = sizeof kSingleFilesHead - 1;
static_assert(kSingleFilesHeadLength == kFilesPhraseOffset, "the head ends where the phrase starts");

// True when each of the eight bytes of word is an upper-case hex character.
// Bytes below 0x80 are compared as lanes of the word: adding 0x80 - c sets a
// lane's top bit exactly when the byte is at least c, and no lane carries
// into the next; a byte of 0x80 or more fails through its own top bit.
inline bool IsUpperHexWord(uint64_t word) {
  constexpr uint64_t kLanes = UINT64_C(0x0101010101010101);
  constexpr uint64_t kTopBits = UINT64_C(0x8080808080808080);
  uint64_t from_zero = word + kLanes * (0x80 - '0');
  uint64_t past_nine = word + kLanes * (0x80 - '9' - 1);
  uint64_t from_a = word + kLanes * (0x80 - 'A');
  uint64_t past_f = word + kLanes * (0x80 - 'F' - 1);
  uint64_t hex = (from_zero & ~past_nine) | (from_a & ~past_f);
  return ((~hex | word) & kTopBits) == 0;
}

// True when the kPhraseLength characters at phrase are all upper-case hex,
// checked eight at a time as machine words: the path of every processor.
inline bool IsUpperHexPhraseByWords(const char* phrase) {
  constexpr size_t kWordBytes = sizeof(uint64_t);
  static_assert(kPhraseLength % kWordBytes == 0, "a phrase is a whole number of words");
  bool hex = true;
  for (size_t at = 0; at < static_cast<size_t>(kPhraseLength); at += kWordBytes) {
    uint64_t word;
    memcpy(&word, phrase + at, kWordBytes);
    hex &= IsUpperHexWord(word);
  }
  return hex;
}

#if QUILLFINCH_VECTOR_PATHS
// The same, sixteen at a time in SSE2 registers, which every x86-64
// processor has. The comparisons are signed: a byte of 0x80 or more is
// negative, below both ranges.
inline bool IsUpperHexPhraseByVectors(const char* phrase) {
  constexpr size_t kVectorBytes = sizeof(__m128i);
  constexpr int kEveryLane = 0xFFFF;
  static_assert(kPhraseLength % kVectorBytes == 0, "a phrase is a whole number of vectors");
  const __m128i below_zero = _mm_set1_epi8('0' - 1);
  const __m128i past_nine = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('A' - 1);
  const __m128i past_f = _mm_set1_epi8('F' + 1);
  __m128i hex = _mm_set1_epi8(-1);
  for (size_t at = 0; at < static_cast<size_t>(kPhraseLength); at += kVectorBytes) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(phrase + at));
    __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, below_zero), _mm_cmplt_epi8(bytes, past_nine));
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(bytes, below_a), _mm_cmplt_epi8(bytes, past_f));
    hex = _mm_and_si128(hex, _mm_or_si128(digit, letter));
  }
  return _mm_movemask_epi8(hex) == kEveryLane;
}
#endif

// True when the kPhraseLength characters at phrase are all upper-case hex:
// by vectors where the build has them, by words otherwise.
inline bool IsUpperHexPhrase(const char* phrase) {
#if QUILLFINCH_VECTOR_PATHS
  return IsUpperHexPhraseByVectors(phrase);
#else
  return IsUpperHexPhraseByWords(phrase);
#endif
}

// Reads the count field at field, "d,ddd,ddd", into *count; false when the
// field has another shape or the value 0.
inline bool ParseCountField(const char* field, uint32_t* count) {
  constexpr uint32_t kDecimalBase = 10;
  constexpr size_t kFirstComma = 1;
  constexpr size_t kSecondComma = 5;
  if (field[kFirstComma] != ',' || field[kSecondComma] != ',') return false;
  uint32_t value = 0;
  for (size_t at = 0; at < kCountFieldLength; at++) {
    if (at == kFirstComma || at == kSecondComma) continue;
    uint32_t digit = static_cast<uint32_t>(static_cast<unsigned char>(field[at])) - '0';
    if (digit >= kDecimalBase) return false;
    value = value * kDecimalBase + digit;
  }
  *count = value;
  return value != 0;
}

// True when the kCountedLineLength bytes at line are a well-formed counted
// line, its count then in *count. Checks by fixed offsets only; says
// nothing of what is wrong (see DescribeLineFault).
inline bool ParseCountedLine(const char* line, uint32_t* count) {
  bool shape = line[kLineEndOffset] == '\r' && line[kLineEndOffset + 1] == '\n' &&
               IsUpperHexPhrase(line + kPhraseOffset);
  if (memcmp(line, kSingleCountHead, kSingleCountHeadLength) == 0) {
    *count = 1;
    return shape;
  }
  return shape && line[kTabOffset] == '\t' && ParseCountField(line, count);
}

// Reads a count field and the TAB after it, at field, into *value: one
// comparison for the common 0,000,001; false for another shape or 0.
inline bool ParseCountAndTab(const char* field, uint32_t* value) {
  if (memcmp(field, kSingleCountHead, kSingleCountHeadLength) == 0) {
    *value = 1;
    return true;
  }
  return field[kCountFieldLength] == '\t' && ParseCountField(field, value);
}

// True when the kFilesLineLength bytes at line are a well-formed files
// line, its count in *count and its files (1 up to the count) in *files.
// Checks by fixed offsets only, as ParseCountedLine does.
inline bool ParseFilesLine(const char* line, uint32_t* count, uint32_t* files) {
  bool shape = line[kFilesLineEndOffset] == '\r' && line[kFilesLineEndOffset + 1] == '\n' &&
               IsUpperHexPhrase(line + kFilesPhraseOffset);
  if (memcmp(line, kSingleFilesHead, kSingleFilesHeadLength) == 0) {
    *count = 1;
    *files = 1;
    return shape;
  }
  return shape && ParseCountAndTab(line, count) && ParseCountAndTab(line + kFilesOffset, files) &&
         *files <= *count;
}

// The form of a file whose first `size` bytes are at bytes: counted when
// the first line ends in CR LF where a counted line does (or, with fewer
// bytes, holds no TAB where a files line has its second), files when it
// holds that second TAB. A files line has hex where a counted line has its
// CR LF, and a counted line has hex where a files line has its second TAB,
// so no line of one form is taken for the other; a digitless or broken
// first line is told as counted, and refused as such.
inline LineForm LineFormOfHead(const char* bytes, size_t size) {
  if (size >= kCountedLineLength && bytes[kLineEndOffset] == '\r' &&
      bytes[kLineEndOffset + 1] == '\n') {
    return kCountedLines;
  }
  return size > kFilesTabOffset && bytes[kFilesTabOffset] == '\t' ? kFilesLines : kCountedLines;
}

// What is wrong with a line that ParseCountedLine refused, or with the last
// bytes of a file that end inside a line.
struct LineFault {
  bool uncounted;    // the line is of the digitless form (told on the first line only)
  std::string what;  // one clause, without the file's name or the line's number
};

// Describes the fault of the line whose first `size` bytes are at bytes: a
// line's length of the file's form, or fewer when the file ends sooner.
// first_line tells whether it is the file's first line, where the digitless
// form is recognised; form is the file's form. Every line ParseCountedLine
// (or ParseFilesLine) refuses gets a description; a well-formed line of the
// other form is named as such.
LineFault DescribeLineFault(const char* bytes, size_t size, bool first_line,
                            LineForm form = kCountedLines);

// The state of a scan over the bytes of one OutFile, fed in pieces.
struct OutFileScan {
  BlockTally* tally;               // every block is tallied here
  bool files_needed;               // a file of the counted form is refused (no_files)
  bool form_told;                  // the form is known (from the first bytes)
  LineForm form;                   // then: kCountedLines or kFilesLines
  uint64_t lines;                  // lines checked and tallied
  uint64_t windows;                // the sum of their counts
  char carry[kLongestLineLength];  // the start of a line the last piece cut
  size_t carried;                  // its bytes, below a line's length
  bool failed;                     // a line was refused; the scan has stopped
  bool no_files;                   // failed as the file has not the files form
  uint64_t fault_line;             // that line's number, from 1 (0 for no_files)
  LineFault fault;
};

// Starts a scan that tallies into tally (made ready by the caller, with
// its top limit and order). When the file proves to have the files form,
// the tally, still empty, is made ready again to count files, keeping its
// top limit and order. With files_needed a file of the counted (or
// digitless) form ends the scan at once with no_files; an empty file is
// then taken as one of the files form, which it may be.
void StartOutFileScan(OutFileScan* scan, BlockTally* tally, bool files_needed = false);

// Checks and tallies the lines of the next size bytes of the file. Returns
// false once a line is refused (fault_line and fault then tell which and
// why); the lines before it stay tallied, the scan takes nothing more.
bool ScanOutFileBytes(OutFileScan* scan, const char* data, size_t size);

// Ends the scan at the end of the file: false when the file ends inside a
// line (or a line was refused before).
bool FinishOutFileScan(OutFileScan* scan);

// How reading an OutFile ended.
enum OutFileOutcome {
  kOutFileRead,        // every line is well formed and tallied
  kOutFileCannotOpen,  // error holds errno
  kOutFileCannotRead,  // error holds errno
  kOutFileBadLine,     // scan.fault_line and scan.fault tell the line
  kOutFileNoFiles,     // files were needed, but the lines hold none
};

struct OutFileRead {
  OutFileOutcome outcome;
  int error;
  OutFileScan scan;  // lines, windows and the fault
};

// Reads the file `name` from start to end in blocks of block_size bytes (at
// least 1; kReadBlockSize in quillfinch-report, tests pick small ones),
// checking every line and tallying every block into tally, files_needed as
// StartOutFileScan takes it. Holds one block besides the tally.
// Returns the outcome; only kOutFileRead leaves a tally of the whole file
// (read->scan.form then tells its form).
OutFileOutcome ReadOutFile(const char* name, size_t block_size, BlockTally* tally,
                           OutFileRead* read, bool files_needed = false);

#endif
