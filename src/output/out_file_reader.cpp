// The checked reader of a counted OutFile: the form told from the first
// bytes, the fast scan of whole lines in place (one loop per form), the
// carry of a line cut by a block's end, the slow description of a refused
// line, and the loop that reads a file's blocks. See out_file_reader.h for
// the lines' layouts and the design.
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

// The words a message names a form by, with its layout.
static const char* FormLayout(LineForm form) {
  return form == kFilesLines ? "count TAB files TAB 96 hex characters CR LF"
                             : "count TAB 96 hex characters CR LF";
}
static const char* FormName(LineForm form) {
  return form == kFilesLines ? "files" : "counted";
}

// The fault of a count field (what names it: "count" or "files") at field
// that ParseCountField refuses, or an empty text when it takes it.
static std::string CountFieldFault(const char* field, const char* what) {
  uint32_t value;
  if (memcmp(field, "0,000,000", kCountFieldLength) == 0) {
    return std::string(what) + " 0,000,000: " + what + " are 0,000,001 to 9,999,999";
  }
  if (!ParseCountField(field, &value)) {
    return std::string("bad ") + what + " field " + QuotedBytes(field, kCountFieldLength) + ": " +
           (what[0] == 'c' ? "a count" : "the files") +
           " is d,ddd,ddd (a digit, a comma, three digits, a comma, three digits)";
  }
  return std::string();
}

// The fault of a line whose bytes, up to and including its LF, are known to
// be a line's length of form long and to end in CR LF: one of its fields.
static LineFault FieldFault(const char* line, LineForm form) {
  std::string fault = CountFieldFault(line, "count");
  if (!fault.empty()) return Fault(fault);
  if (line[kTabOffset] != '\t') {
    return Fault("no TAB after the count: column " + std::to_string(ColumnOf(kTabOffset)) + " is " +
                 ShownByte(line[kTabOffset]));
  }
  const size_t phrase = form == kFilesLines ? kFilesPhraseOffset : kPhraseOffset;
  if (form == kFilesLines) {
    fault = CountFieldFault(line + kFilesOffset, "files");
    if (!fault.empty()) return Fault(fault);
    if (line[kFilesTabOffset] != '\t') {
      return Fault("no TAB after the files: column " + std::to_string(ColumnOf(kFilesTabOffset)) +
                   " is " + ShownByte(line[kFilesTabOffset]));
    }
    uint32_t count = 0, files = 0;
    ParseCountField(line, &count);
    ParseCountField(line + kFilesOffset, &files);
    if (files > count) {
      return Fault("files " + std::string(line + kFilesOffset, kCountFieldLength) +
                   " above the count " + std::string(line, kCountFieldLength) +
                   ": a block is held by no more files than it occurs in");
    }
  }
  for (size_t at = phrase; at < phrase + kPhraseLength; at++) {
    char c = line[at];
    if (IsUpperHex(c)) continue;
    std::string column = std::to_string(ColumnOf(at));
    if (IsLowerHexLetter(c)) {
      return Fault("lower-case hex digit " + ShownByte(c) + " at column " + column +
                   ": a phrase is upper-case hex");
    }
    return Fault(ShownByte(c) + " at column " + column + " is not a hex digit");
  }
  return Fault(std::string("not a ") + FormName(form) + " line (" + FormLayout(form) + ")");
}

// True when the kCountedLineLength bytes at bytes are the start of a
// well-formed files line: its count, files and TABs, then hex to the end.
static bool IsFilesLineHead(const char* bytes) {
  uint32_t count, files;
  if (!ParseCountAndTab(bytes, &count) || !ParseCountAndTab(bytes + kFilesOffset, &files)) {
    return false;
  }
  for (size_t at = kFilesPhraseOffset; at < kCountedLineLength; at++) {
    if (!IsUpperHex(bytes[at])) return false;
  }
  return true;
}

// The fault of a well-formed line of the form `other` in a file of the
// other form.
static LineFault OtherFormFault(LineForm other) {
  LineForm form = other == kFilesLines ? kCountedLines : kFilesLines;
  return Fault(std::string("a line of the ") + FormName(other) + " form (" + FormLayout(other) +
               ") in an OutFile of the " + FormName(form) +
               " form, as its first line tells: every line is " + FormLayout(form));
}

LineFault DescribeLineFault(const char* bytes, size_t size, bool first_line, LineForm form) {
  const size_t line_length = PhraseLineLength(form);
  const size_t line_end = line_length - 2;
  const char* lf = static_cast<const char*>(memchr(bytes, '\n', size));
  if (lf == nullptr) {
    if (size < line_length) {
      return Fault("torn last line: the file ends after " + std::to_string(size) + " of its " +
                   std::to_string(line_length) + " bytes, without CR LF");
    }
    if (bytes[line_end] == '\r') {
      return Fault("CR at column " + std::to_string(ColumnOf(line_end)) + " is followed by " +
                   ShownByte(bytes[line_end + 1]) + ", not LF");
    }
    if (form == kCountedLines && IsFilesLineHead(bytes)) return OtherFormFault(kFilesLines);
    return Fault("no LF within " + std::to_string(line_length) + " bytes: the line is longer than a " +
                 FormName(form) + " line");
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
  if (length != line_length) {
    uint32_t count;
    if (form == kFilesLines && length == kCountedLineLength && ParseCountedLine(bytes, &count)) {
      return OtherFormFault(kCountedLines);
    }
    return Fault("the line is " + std::to_string(length) + " bytes long with its CR LF, not " +
                 std::to_string(line_length));
  }
  return FieldFault(bytes, form);
}

// ---------------------------------------------------------------- scanning

void StartOutFileScan(OutFileScan* scan, BlockTally* tally, bool files_needed) {
  scan->tally = tally;
  scan->files_needed = files_needed;
  scan->form_told = false;
  scan->form = kCountedLines;
  scan->lines = 0;
  scan->windows = 0;
  scan->carried = 0;
  scan->failed = false;
  scan->no_files = false;
  scan->fault_line = 0;
  scan->fault = LineFault{false, std::string()};
}

// Stops the scan at the line after the scan's lines, whose first size bytes
// are at bytes.
static void RefuseLine(OutFileScan* scan, const char* bytes, size_t size) {
  scan->failed = true;
  scan->fault_line = scan->lines + 1;
  scan->fault = DescribeLineFault(bytes, size, scan->lines == 0, scan->form);
}

// Takes form as the file's; false when the scan needs files and the form
// has none (the scan then stops, no_files).
static bool TakeForm(OutFileScan* scan, LineForm form) {
  scan->form_told = true;
  scan->form = form;
  BlockTally* tally = scan->tally;
  if (form == kFilesLines) {
    InitBlockTally(tally, tally->top_limit, true, tally->top_order);
  } else if (scan->files_needed) {
    scan->failed = true;
    scan->no_files = true;
  }
  return !scan->failed;
}

// The line length and phrase offset of a form, for the scanning loops.
template <LineForm kForm>
struct FormLayoutOf {
  static constexpr size_t kLength = PhraseLineLength(kForm);
  static constexpr size_t kPhrase = kForm == kFilesLines ? kFilesPhraseOffset : kPhraseOffset;
};

// Checks line (of kForm) into *count and *files; false when refused.
template <LineForm kForm>
inline bool ParseLineOf(const char* line, uint32_t* count, uint32_t* files);
template <>
inline bool ParseLineOf<kCountedLines>(const char* line, uint32_t* count, uint32_t* files) {
  *files = 1;
  return ParseCountedLine(line, count);
}
template <>
inline bool ParseLineOf<kFilesLines>(const char* line, uint32_t* count, uint32_t* files) {
  return ParseFilesLine(line, count, files);
}

// Checks and tallies `count` whole lines of kForm at data; false at the
// first refused one, with the lines before it counted.
template <LineForm kForm>
static bool ScanWholeLines(OutFileScan* scan, const char* data, size_t count) {
  typedef FormLayoutOf<kForm> Layout;
  BlockTally* tally = scan->tally;
  uint64_t windows = 0;
  for (size_t i = 0; i < count; i++) {
    const char* line = data + i * Layout::kLength;
    uint32_t blocks, files;
    if (!ParseLineOf<kForm>(line, &blocks, &files)) {
      scan->windows += windows;
      scan->lines += i;
      RefuseLine(scan, line, Layout::kLength);
      return false;
    }
    windows += blocks;
    TallyBlock(tally, blocks, files, reinterpret_cast<const uint8_t*>(line + Layout::kPhrase));
  }
  scan->windows += windows;
  scan->lines += count;
  return true;
}

// The scan of the next size bytes once the form, kForm, is told: the line
// the carry holds the start of, the whole lines, then the start of the
// next in the carry.
template <LineForm kForm>
static bool ScanLines(OutFileScan* scan, const char* data, size_t size) {
  constexpr size_t kLength = FormLayoutOf<kForm>::kLength;
  if (scan->carried != 0) {
    size_t taken = kLength - scan->carried;
    if (taken > size) taken = size;
    memcpy(scan->carry + scan->carried, data, taken);
    scan->carried += taken;
    data += taken;
    size -= taken;
    if (scan->carried < kLength) return true;
    scan->carried = 0;
    if (!ScanWholeLines<kForm>(scan, scan->carry, 1)) return false;
  }
  size_t whole = size / kLength;
  if (!ScanWholeLines<kForm>(scan, data, whole)) return false;
  size_t rest = size - whole * kLength;
  memcpy(scan->carry, data + whole * kLength, rest);
  scan->carried = rest;
  return true;
}

bool ScanOutFileBytes(OutFileScan* scan, const char* data, size_t size) {
  if (scan->failed) return false;
  if (!scan->form_told) {
    // The first bytes are gathered in the carry until the form can be told.
    size_t taken = kFormProbeLength - scan->carried;
    if (taken > size) taken = size;
    memcpy(scan->carry + scan->carried, data, taken);
    scan->carried += taken;
    data += taken;
    size -= taken;
    if (scan->carried < kFormProbeLength) return true;
    if (!TakeForm(scan, LineFormOfHead(scan->carry, scan->carried))) return false;
  }
  return scan->form == kFilesLines ? ScanLines<kFilesLines>(scan, data, size)
                                   : ScanLines<kCountedLines>(scan, data, size);
}

bool FinishOutFileScan(OutFileScan* scan) {
  if (scan->failed) return false;
  if (!scan->form_told) {
    // An empty file is of either form; a shorter one than the probe is torn.
    if (scan->carried == 0) return TakeForm(scan, scan->files_needed ? kFilesLines : kCountedLines);
    if (!TakeForm(scan, LineFormOfHead(scan->carry, scan->carried))) return false;
  }
  if (scan->carried == 0) return true;
  RefuseLine(scan, scan->carry, scan->carried);
  return false;
}

// ---------------------------------------------------------------- reading

// The outcome of a scan that stopped.
static OutFileOutcome FailureOf(const OutFileScan& scan) {
  return scan.no_files ? kOutFileNoFiles : kOutFileBadLine;
}

OutFileOutcome ReadOutFile(const char* name, size_t block_size, BlockTally* tally,
                           OutFileRead* read_state, bool files_needed) {
  read_state->error = 0;
  StartOutFileScan(&read_state->scan, tally, files_needed);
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
      if (!FinishOutFileScan(&read_state->scan)) outcome = FailureOf(read_state->scan);
      break;
    }
    if (!ScanOutFileBytes(&read_state->scan, block.get(), static_cast<size_t>(got))) {
      outcome = FailureOf(read_state->scan);
      break;
    }
  }
  close(descriptor);
  return read_state->outcome = outcome;
}
