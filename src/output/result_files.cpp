/*
 * Turns a run's figures, count rows and top blocks into text, and puts finished text on disk under
 * its final name. The Format functions only build strings and touch no file, so a failed write
 * can't come from a half-formed text. WriteResultFile takes such a string through a temporary
 * file, a sync and a rename, in that order, and reports the first error as a Status. The functions
 * share no state; the helpers append to a string that their caller owns.
 */
#include "output/result_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>

// Appends text as a JSON string: quotes, backslashes and control characters
// escaped; valid UTF-8 kept as it is, any other byte as the code point of
// its value, so the text is always valid JSON.
static void AppendJsonString(std::string* out, const std::string& text) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(byte));
      i++;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out->append(escaped);
      i++;
      continue;
    }
    if (byte < 0x80) {
      out->push_back(static_cast<char>(byte));
      i++;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                    : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
    // The length test comes first, so a sequence cut off by the end of the text is never read past
    // it.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; k++) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up would
    // be a surrogate; neither is valid UTF-8.
    if (valid && length == 3) {
      unsigned char second = static_cast<unsigned char>(text[i + 1]);
      valid = !(byte == 0xE0 && second < 0xA0) && !(byte == 0xED && second >= 0xA0);
    }
    // After F0 a second byte below 90 would be an overlong form, and after F4 one from 90 up would
    // lie beyond U+10FFFF.
    if (valid && length == 4) {
      unsigned char second = static_cast<unsigned char>(text[i + 1]);
      valid = !(byte == 0xF0 && second < 0x90) && !(byte == 0xF4 && second >= 0x90);
    }
    if (valid) {
      out->append(text, i, length);
      i += length;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out->append(escaped);
      i++;
    }
  }
  out->push_back('"');
}

// Ends its line with a comma, so another member must follow. The name goes in unescaped and must
// be short enough for the line buffer.
static void AppendMember(std::string* out, const char* name, uint64_t value) {
  char line[96];
  snprintf(line, sizeof line, "  \"%s\": %" PRIu64 ",\n", name, value);
  out->append(line);
}

static void AppendRatio(std::string* out, const char* name, double value, int decimals) {
  char line[96];
  snprintf(line, sizeof line, "  \"%s\": %.*f,\n", name, decimals, value);
  out->append(line);
}

constexpr int kRatioDecimals = 6;
constexpr int kSecondsDecimals = 3;

// Members before the last may end in a comma because "seconds", written without one, always closes
// the object.
std::string FormatSummary(const RunSummary& summary) {
  std::string out = "{\n  \"version\": ";
  AppendJsonString(&out, summary.version);
  out += ",\n  \"arguments\": [";
  for (size_t i = 0; i < summary.arguments.size(); i++) {
    if (i != 0) out += ", ";
    AppendJsonString(&out, summary.arguments[i]);
  }
  out += "],\n";
  if (summary.run_figures) {
    out += "  \"passes\": [";
    for (size_t i = 0; i < summary.passes.size(); i++) {
      if (i != 0) out += ", ";
      out += std::to_string(summary.passes[i]);
    }
    out += "],\n";
    AppendMember(&out, "files", summary.files);
    AppendMember(&out, "bytes", summary.bytes);
  }
  AppendMember(&out, "windows", summary.windows);
  AppendMember(&out, "distinct", summary.distinct);
  AppendMember(&out, "singletons", summary.singletons);
  // Unsigned, so distinct must not exceed windows. With 10 windows and 4 distinct blocks this
  // gives 6, and the ratio below is 2.500000.
  AppendMember(&out, "repeated_windows", summary.windows - summary.distinct);
  // With no blocks the ratio is 0, since a division by zero would print a value that is not JSON.
  double ratio = summary.distinct == 0 ? 0.0
                                       : static_cast<double>(summary.windows) /
                                             static_cast<double>(summary.distinct);
  AppendRatio(&out, "dedup_ratio", ratio, kRatioDecimals);
  AppendMember(&out, "saturated", summary.saturated);
  if (summary.counts_files) {
    uint64_t shared = 0;
    // A row is a number of files and the blocks found in that many: rows (1, 5), (2, 3), (4, 1)
    // give 3 + 1 = 4 shared blocks.
    for (const SpectrumRow& row : summary.files_rows) shared += row.first >= 2 ? row.second : 0;
    AppendMember(&out, "shared", shared);
    out += "  \"files_histogram\": [";
    for (size_t i = 0; i < summary.files_rows.size(); i++) {
      char row[64];
      snprintf(row, sizeof row, "%s[%" PRIu32 ", %" PRIu64 "]", i == 0 ? "" : ", ",
               summary.files_rows[i].first, summary.files_rows[i].second);
      out += row;
    }
    out += "],\n";
  }
  if (summary.run_figures) {
    AppendMember(&out, "lines_written", summary.lines_written);
    AppendMember(&out, "lines_filtered", summary.lines_filtered);
    AppendMember(&out, "min_count", summary.range.min_count);
    AppendMember(&out, "max_count", summary.range.max_count);
    if (summary.counts_files) AppendMember(&out, "min_files", summary.range.min_files);
    out += "  \"pass_figures\": [";
    for (size_t i = 0; i < summary.pass_figures.size(); i++) {
      const PassFigure& figure = summary.pass_figures[i];
      char line[192];
      snprintf(line, sizeof line,
               "%s\n    {\"pass\": %" PRIu32 ", \"windows\": %" PRIu64 ", \"distinct\": %" PRIu64
               ", \"arena_bytes\": %" PRIu64 "}",
               i == 0 ? "" : ",", figure.pass, figure.windows, figure.distinct, figure.arena_bytes);
      out += line;
    }
    // The closing bracket gets its own line only after rows, so an empty list stays "[]".
    out += summary.pass_figures.empty() ? "],\n" : "\n  ],\n";
  }
  char line[96];
  snprintf(line, sizeof line, "  \"seconds\": %.*f\n}\n", kSecondsDecimals, summary.seconds);
  out += line;
  return out;
}

std::string FormatHistogram(const std::vector<SpectrumRow>& rows) {
  std::string out;
  char line[48];
  for (const SpectrumRow& row : rows) {
    snprintf(line, sizeof line, "%" PRIu32 " %" PRIu64 "\n", row.first, row.second);
    out += line;
  }
  return out;
}

// Takes 0-9 and uppercase A-F only; any other character gives a meaningless value.
static int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Escaping TAB, CR and LF keeps the text to one field of one line, which FormatTopBlocks relies
// on. Doubling the backslash tells a real one from an escape: digits 5C give \\, 0A gives \n, FF
// gives \xFF.
void AppendBlockText(std::string* text, const char* phrase) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < BB; i++) {
    int byte = HexValue(phrase[2 * i]) << 4 | HexValue(phrase[2 * i + 1]);
    if (byte == '\\') {
      text->append("\\\\");
    } else if (byte == '\n') {
      text->append("\\n");
    } else if (byte == '\r') {
      text->append("\\r");
    } else if (byte == '\t') {
      text->append("\\t");
    } else if (byte >= 0x20 && byte <= 0x7E) {
      text->push_back(static_cast<char>(byte));
    } else {
      text->append("\\x");
      text->push_back(kDigits[byte >> 4]);
      text->push_back(kDigits[byte & 0xF]);
    }
  }
}

std::string FormatTopBlocks(const std::vector<TopBlock>& ranked, bool files) {
  std::string out;
  for (const TopBlock& block : ranked) {
    out += std::to_string(block.count);
    out.push_back('\t');
    if (files) {
      out += std::to_string(block.files);
      out.push_back('\t');
    }
    // The length is explicit, so the phrase needs no NUL after it.
    out.append(block.phrase, kPhraseLength);
    out.push_back('\t');
    AppendBlockText(&out, block.phrase);
    out.push_back('\n');
  }
  return out;
}

// Loops because write may take only part of the bytes. On false, errno holds the reason, which the
// caller must save before another call changes it.
static bool WriteWhole(int descriptor, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that takes nothing sets no errno, so one is supplied; otherwise the status would
      // carry a stale error.
      if (put == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// The temporary name a result file is formed under, in its own folder:
// NAME.partial-PID, or, where that would be longer than a file name may be,
// .partial-PID in the same folder.
static std::string TemporaryName(const char* name) {
  std::string suffix = ".partial-" + std::to_string(getpid());
  std::string path = name;
  size_t slash = path.rfind('/');
  size_t last_length = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  // NAME_MAX limits the last path component alone. With process number 1234 the suffix is 13
  // characters, so where NAME_MAX is 255 a name of 242 still takes it and one of 243 gets the
  // short form.
  if (last_length + suffix.size() <= NAME_MAX) return path + suffix;
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + suffix;
}

// Makes the rename of a file in the folder of name last: the folder's
// entries are synced. A folder that cannot be opened is left as it is.
static void SyncFolderOf(const char* name) {
  std::string path = name;
  size_t slash = path.rfind('/');
  // A file directly under the root needs its own case, because the text before its slash is empty.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

Status WriteResultFile(const char* name, const std::string& bytes) {
  std::string temporary = TemporaryName(name);
  // A file left under the temporary name (a run of the same process number
  // that was killed) is replaced, never written through.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int descriptor = open(temporary.c_str(), flags, 0666);
  // O_EXCL makes a leftover show up as EEXIST. It is removed and the open tried once more; a
  // second failure is reported.
  if (descriptor < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0) {
    descriptor = open(temporary.c_str(), flags, 0666);
  }
  if (descriptor < 0) return MakeStatus(kStatusResultCannotWrite, name, errno, nullptr);
  // The bytes are synced before the rename; otherwise a crash could leave the final name on a file
  // whose data never reached the disk.
  bool written = WriteWhole(descriptor, bytes) && fsync(descriptor) == 0;
  // Saved now because close and unlink may change errno. It has meaning only when written is
  // false.
  int error = errno;
  // Close can report a late write error. It counts only if nothing failed earlier, so the first
  // cause is the one reported.
  if (close(descriptor) != 0 && written) {
    written = false;
    error = errno;
  }
  // The rename replaces an older file of that name in one step: a reader opens the old file or the
  // new, never a mix.
  if (written && rename(temporary.c_str(), name) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    return MakeStatus(kStatusResultCannotWrite, name, error, "write failed");
  }
  SyncFolderOf(name);
  return OkStatus();
}

Status RemoveResultFile(const char* name) {
  if (unlink(name) == 0 || errno == ENOENT) return OkStatus();
  return MakeStatus(kStatusResultCannotWrite, name, errno, nullptr);
}
