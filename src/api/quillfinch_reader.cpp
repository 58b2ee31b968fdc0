// The library's line reader of a counted OutFile: it holds one block of
// the file, tells the file's form (counted, or files) from its first line
// as quillfinch-report does, and checks each line by fixed offsets,
// describing the first line that is not of that form.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "output/out_file_reader.h"

struct qf_reader {
  std::string path;
  int descriptor = -1;
  std::vector<char> block;  // bytes read and not yet taken: [taken, held)
  size_t taken = 0;
  size_t held = 0;
  bool at_end = false;
  uint64_t line = 0;        // lines taken
  bool form_told = false;   // the form is known, from the first bytes
  LineForm form = kCountedLines;
};

qf_status* qf_reader_open(const char* path, qf_reader** reader) {
  *reader = nullptr;
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return NewStatus(QF_CANNOT_OPEN, path, errno, nullptr);
  qf_reader* opened = new (std::nothrow) qf_reader;
  if (opened == nullptr) {
    close(descriptor);
    return NewStatus(QF_ALLOCATION_DENIED, nullptr, ENOMEM, nullptr);
  }
  opened->path = path;
  opened->descriptor = descriptor;
  opened->block.resize(kReadBlockSize + kLongestLineLength);
  *reader = opened;
  return nullptr;
}

// Reads until `wanted` bytes are held or the file ends; false on a read
// error (errno set).
static bool FillReader(qf_reader* reader, size_t wanted) {
  while (!reader->at_end && reader->held - reader->taken < wanted) {
    if (reader->taken > 0) {
      memmove(reader->block.data(), reader->block.data() + reader->taken, reader->held - reader->taken);
      reader->held -= reader->taken;
      reader->taken = 0;
    }
    ssize_t got = read(reader->descriptor, reader->block.data() + reader->held,
                       reader->block.size() - reader->held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) reader->at_end = true;
    reader->held += static_cast<size_t>(got);
  }
  return true;
}

static qf_status* LineFaultStatus(const qf_reader* reader, const char* bytes, size_t size) {
  LineFault fault = DescribeLineFault(bytes, size, reader->line == 0, reader->form);
  std::string what = "line " + std::to_string(reader->line + 1) + ": " + fault.what;
  return NewStatus(QF_BAD_LINE, reader->path.c_str(), 0, what.c_str());
}

int qf_reader_next_files(qf_reader* reader, uint32_t* occurrences, uint32_t* files,
                         uint8_t block[QF_BLOCK_LENGTH], qf_status** fault) {
  *fault = nullptr;
  if (!reader->form_told) {
    if (!FillReader(reader, kFormProbeLength)) {
      *fault = NewStatus(QF_CANNOT_READ, reader->path.c_str(), errno, nullptr);
      return -1;
    }
    size_t held = reader->held - reader->taken;
    if (held == 0) return 0;
    reader->form = LineFormOfHead(reader->block.data() + reader->taken, held);
    reader->form_told = true;
  }
  const size_t length = PhraseLineLength(reader->form);
  if (!FillReader(reader, length)) {
    *fault = NewStatus(QF_CANNOT_READ, reader->path.c_str(), errno, nullptr);
    return -1;
  }
  size_t left = reader->held - reader->taken;
  const char* line = reader->block.data() + reader->taken;
  if (left == 0) return 0;
  uint32_t value = 0, holders = 1;
  bool good = left >= length && (reader->form == kFilesLines
                                     ? ParseFilesLine(line, &value, &holders)
                                     : ParseCountedLine(line, &value));
  if (!good) {
    *fault = LineFaultStatus(reader, line, left < length ? left : length);
    return -1;
  }
  *occurrences = value;
  *files = holders;
  DecodePhrase(line + (reader->form == kFilesLines ? kFilesPhraseOffset : kPhraseOffset), block);
  reader->taken += length;
  reader->line++;
  return 1;
}

int qf_reader_next(qf_reader* reader, uint32_t* occurrences, uint8_t block[QF_BLOCK_LENGTH],
                   qf_status** fault) {
  uint32_t files;
  return qf_reader_next_files(reader, occurrences, &files, block, fault);
}

int qf_reader_counts_files(const qf_reader* reader) {
  return reader->form_told && reader->form == kFilesLines ? 1 : 0;
}

void qf_reader_free(qf_reader* reader) {
  if (reader == nullptr) return;
  if (reader->descriptor >= 0) close(reader->descriptor);
  delete reader;
}
