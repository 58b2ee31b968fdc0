// The checked reader of a counted OutFile: the fast scan of whole lines in
// place, the carry of a line cut by a block's end, the slow description of
// a refused line, and the loop that reads a file's blocks. See
// out_file_reader.h for the line's layout and the design.
#include "output/out_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

// ---------------------------------------------------------------- describing

// Columns are counted from 1, as people count them.
static size_t ColumnOf(size_t offset) { return offset + 1; }

static bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
static bool IsLowerHexLetter(char c) { return c >= 'a' && c <= 'f'; }

// A byte as a message shows it: 'c' for printable ASCII, byte 0xHH otherwise.
static std::string ShownByte(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  char text[16];
  if (byte > ' ' && byte <= '~') {
    snprintf(text, sizeof text, "'%c'", byte);
  } else {
    snprintf(text, sizeof text, "byte 0x%02X", byte);
  }
  return text;
}

// Bytes as a message quotes them: printable ASCII as it is, \xHH otherwise.
static std::string QuotedBytes(const char* bytes, size_t size) {
  std::string text = "\"";
  for (size_t i = 0; i < size; i++) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= ' ' && byte <= '~' && byte != '"' && byte != '\\') {
      text.push_back(static_cast<char>(byte));
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text + "\"";
}

static LineFault Fault(const std::string& what) { return LineFault{false, what}; }

// True when the line of `length` bytes at bytes, CR LF included, is a line
// of the digitless form: the phrase alone, then CR LF.
static bool IsDigitlessLine(const char* bytes, size_t length) {
  if (length != kDigitlessLineLength) return false;
  for (size_t at = 0; at < static_cast<size_t>(kPhraseLength); at++) {
    if (!IsUpperHex(bytes[at])) return false;
  }
  return bytes[kPhraseLength] == '\r' && bytes[kPhraseLength + 1] == '\n';
}

// The fault of a line whose bytes, up to and including its LF, are known to
// be kCountedLineLength long and to end in CR LF: one of its fields.
static LineFault FieldFault(const char* line) {
  uint32_t count;
  if (memcmp(line, "0,000,000", kCountFieldLength) == 0) {
    return Fault("count 0,000,000: counts are 0,000,001 to 9,999,999");
  }
  if (!ParseCountField(line, &count)) {
    return Fault("bad count field " + QuotedBytes(line, kCountFieldLength) +
                 ": a count is d,ddd,ddd (a digit, a comma, three digits, a comma, three digits)");
  }
  if (line[kTabOffset] != '\t') {
    return Fault("no TAB after the count: column " + std::to_string(ColumnOf(kTabOffset)) + " is " +
                 ShownByte(line[kTabOffset]));
  }
  for (size_t at = kPhraseOffset; at < kLineEndOffset; at++) {
    char c = line[at];
    if (IsUpperHex(c)) continue;
    std::string column = std::to_string(ColumnOf(at));
    if (IsLowerHexLetter(c)) {
      return Fault("lower-case hex digit " + ShownByte(c) + " at column " + column +
                   ": a phrase is upper-case hex");
    }
    return Fault(ShownByte(c) + " at column " + column + " is not a hex digit");
  }
  return Fault("not a counted line (count TAB 96 hex characters CR LF)");
}

LineFault DescribeLineFault(const char* bytes, size_t size, bool first_line) {
  const char* lf = static_cast<const char*>(memchr(bytes, '\n', size));
  if (lf == nullptr) {
    if (size < kCountedLineLength) {
      return Fault("torn last line: the file ends after " + std::to_string(size) + " of its " +
                   std::to_string(kCountedLineLength) + " bytes, without CR LF");
    }
    if (bytes[kLineEndOffset] == '\r') {
      return Fault("CR at column " + std::to_string(ColumnOf(kLineEndOffset)) + " is followed by " +
                   ShownByte(bytes[kLineEndOffset + 1]) + ", not LF");
    }
    return Fault("no LF within " + std::to_string(kCountedLineLength) +
                 " bytes: the line is longer than a counted line");
  }
  size_t length = static_cast<size_t>(lf - bytes) + 1;
  if (first_line && IsDigitlessLine(bytes, length)) {
    return LineFault{true,
                     "the file has no counts: its lines are 96 hex characters and CR LF, the "
                     "form TreeMethod y or z writes; rerun quillfinch with TreeMethod Y or Z to "
                     "have counted lines"};
  }
  if (length < 2 || bytes[length - 2] != '\r') {
    return Fault("bare LF at column " + std::to_string(length) + ": lines end in CR LF");
  }
  if (length != kCountedLineLength) {
    return Fault("the line is " + std::to_string(length) + " bytes long with its CR LF, not " +
                 std::to_string(kCountedLineLength));
  }
  return FieldFault(bytes);
}

// ---------------------------------------------------------------- scanning

void StartOutFileScan(OutFileScan* scan, BlockTally* tally) {
  scan->tally = tally;
  scan->lines = 0;
  scan->windows = 0;
  scan->carried = 0;
  scan->failed = false;
  scan->fault_line = 0;
  scan->fault = LineFault{false, std::string()};
}

// Stops the scan at the line after the scan's lines, whose first size bytes
// are at bytes.
static void RefuseLine(OutFileScan* scan, const char* bytes, size_t size) {
  scan->failed = true;
  scan->fault_line = scan->lines + 1;
  scan->fault = DescribeLineFault(bytes, size, scan->lines == 0);
}

// Checks and tallies `count` whole lines at data; false at the first
// refused one, with the lines before it counted.
static bool ScanWholeLines(OutFileScan* scan, const char* data, size_t count) {
  BlockTally* tally = scan->tally;
  uint64_t windows = 0;
  for (size_t i = 0; i < count; i++) {
    const char* line = data + i * kCountedLineLength;
    uint32_t blocks;
    if (!ParseCountedLine(line, &blocks)) {
      scan->windows += windows;
      scan->lines += i;
      RefuseLine(scan, line, kCountedLineLength);
      return false;
    }
    windows += blocks;
    TallyBlock(tally, blocks, 1, reinterpret_cast<const uint8_t*>(line + kPhraseOffset));
  }
  scan->windows += windows;
  scan->lines += count;
  return true;
}

bool ScanOutFileBytes(OutFileScan* scan, const char* data, size_t size) {
  if (scan->failed) return false;
  if (scan->carried != 0) {
    size_t taken = kCountedLineLength - scan->carried;
    if (taken > size) taken = size;
    memcpy(scan->carry + scan->carried, data, taken);
    scan->carried += taken;
    data += taken;
    size -= taken;
    if (scan->carried < kCountedLineLength) return true;
    scan->carried = 0;
    if (!ScanWholeLines(scan, scan->carry, 1)) return false;
  }
  size_t whole = size / kCountedLineLength;
  if (!ScanWholeLines(scan, data, whole)) return false;
  size_t rest = size - whole * kCountedLineLength;
  memcpy(scan->carry, data + whole * kCountedLineLength, rest);
  scan->carried = rest;
  return true;
}

bool FinishOutFileScan(OutFileScan* scan) {
  if (scan->failed) return false;
  if (scan->carried == 0) return true;
  RefuseLine(scan, scan->carry, scan->carried);
  return false;
}

// ---------------------------------------------------------------- reading

OutFileOutcome ReadOutFile(const char* name, size_t block_size, BlockTally* tally,
                           OutFileRead* read_state) {
  read_state->error = 0;
  StartOutFileScan(&read_state->scan, tally);
  int descriptor = open(name, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    read_state->error = errno;
    return read_state->outcome = kOutFileCannotOpen;
  }
  // Only a hint to the page cache; a file that takes none reads the same.
  (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> block(new char[block_size]);
  OutFileOutcome outcome = kOutFileRead;
  for (;;) {
    ssize_t got = read(descriptor, block.get(), block_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_state->error = errno;
      outcome = kOutFileCannotRead;
      break;
    }
    if (got == 0) {
      if (!FinishOutFileScan(&read_state->scan)) outcome = kOutFileBadLine;
      break;
    }
    if (!ScanOutFileBytes(&read_state->scan, block.get(), static_cast<size_t>(got))) {
      outcome = kOutFileBadLine;
      break;
    }
  }
  close(descriptor);
  return read_state->outcome = outcome;
}
