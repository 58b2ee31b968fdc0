// The reads and checks of the input shared by every reading of it.
//
// Every file is checked against the run's file ledger when it is opened,
// and must not be OutFile, which the passes write while others read;
// once its measured bytes are read it must hold no more: a file that
// changed between passes, or while it was read, ends the pass.
#include "engine/input_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// A file that ends before its measured size: one whose size has changed
// since it was measured changed during the run; one that still reports
// that size holds fewer bytes than it says.
static Status EndedEarly(int descriptor, const char* name, uint64_t measured) {
  struct stat status;
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<uint64_t>(status.st_size) != measured) {
    return MakeStatus(kStatusFileChanged, name, 0, nullptr);
  }
  return MakeStatus(kStatusCannotRead, name, 0, "file is shorter than measured");
}

Status ReadExactly(int descriptor, const char* name, uint64_t measured, uint8_t* buffer,
                   size_t length) {
  while (length > 0) {
    errno = 0;
    ssize_t got = read(descriptor, buffer, length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return MakeStatus(kStatusCannotRead, name, errno, "read failed");
    if (got == 0) return EndedEarly(descriptor, name, measured);
    buffer += got;
    length -= static_cast<size_t>(got);
  }
  return OkStatus();
}

// Once a file's measured bytes are read it must hold no more, and still be
// the file measured at its opening: a file that grew has another size, and
// a write while it was read changes its modification time; a pass must not
// count a mix of two versions. One fstat tells both.
Status CheckAtEnd(const InputFile* file, const char* name) {
  if (!file->regular) return OkStatus();
  struct stat status;
  if (fstat(file->descriptor, &status) != 0) return MakeStatus(kStatusCannotRead, name, errno, nullptr);
  if (static_cast<uint64_t>(status.st_size) != file->identity.size ||
      static_cast<int64_t>(status.st_mtim.tv_sec) != file->identity.modified_seconds ||
      static_cast<int64_t>(status.st_mtim.tv_nsec) != file->identity.modified_nanoseconds) {
    return MakeStatus(kStatusFileChanged, name, 0, nullptr);
  }
  return OkStatus();
}

Status CheckNotOutFile(const WrittenFile& out, const char* name, const FileIdentity& identity) {
  if (IsWrittenFile(out, identity)) return MakeStatus(kStatusInputIsOutFile, name, 0, out.name);
  return OkStatus();
}

void StartPassReading(PassState* state) {
  state->reading_start = NowSeconds();
  state->stats.phrase_count = 0;
  state->stats.byte_total = 0;
  state->stats.distinct_count = 0;
  state->stats.attempt_count = 0;
}

Status EndPassReading(PassState* state, Status status) {
  CloseInputFile(&state->list);
  state->reading_end = NowSeconds();
  if (IsOk(status) && !RangeIsEverything(state->config.range)) {
    state->lines_in_range = KeysInRange(&state->store, state->config.range);
  }
  return status;
}

void ReportReadingProgress(const PassState* state, const ReportSink* sink, uint64_t done,
                           bool closing) {
  ReportEvent event = {};
  event.kind = kReportProgress;
  uint64_t seconds = static_cast<uint64_t>(ElapsedSeconds(state->reading_start, NowSeconds()));
  event.rate = state->stats.phrase_count / seconds;
  event.phrase_count = state->stats.phrase_count;
  event.distinct_count = state->stats.distinct_count;
  event.done = static_cast<uint32_t>(done);
  event.closing = closing;
  Report(sink, event);
}
