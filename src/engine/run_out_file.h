// OutFile as one run holds it: opened once, before anything is emptied,
// under an advisory lock that a second run naming the same file is refused
// by; emptied; each pass's range reserved in pass order and written by the
// passes at their offsets; and, when the run fails or is interrupted, cut
// back to the end of the last complete pass, so that it never holds a torn
// line or a partial pass.
//
// A character device (/dev/null) is a sink: it is neither locked, emptied
// nor cut back, and lines are written to it in order. A FIFO or a socket is
// refused: a run must never wait for a reader. /dev/null itself is known
// as such: nobody reads it, so the passes form no lines for it.
#ifndef QUILLFINCH_ENGINE_RUN_OUT_FILE_H
#define QUILLFINCH_ENGINE_RUN_OUT_FILE_H

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "common/status.h"

struct OutFile {
  const char* name;
  int descriptor = -1;              // -1 while not open
  bool positioned = false;          // a regular file: written at offsets
  bool discards = false;            // /dev/null: lines need not be formed
  bool created = false;             // the run made it: it did not exist before
  uint64_t device = 0, inode = 0;   // the file opened
  std::shared_timed_mutex write_lock;  // shared by every write at offsets; alone around the cut
  std::atomic<uint64_t> committed{0};  // bytes of the passes completed
};

// Opens (creating it if missing) and locks OutFile without changing it.
Status OpenOutFile(OutFile* out, const char* name);
// For a run refused before its first line: closes OutFile and, when the
// run made it, removes it again, so that it is as it was.
void DiscardOutFile(OutFile* out);
// Empties OutFile.
Status EmptyOutFile(OutFile* out);
// Reserves length bytes of OutFile's disk at offset, where a pass's lines
// will go, so that passes writing side by side each find their range
// allocated. A system that cannot reserve, or has no room, leaves the file
// as it is: the writes of the lines then fail where they would have.
void ReserveOutFile(OutFile* out, uint64_t offset, uint64_t length);
// Cuts OutFile back to its complete passes. Async-signal-safe.
void CutBackOutFile(OutFile* out);
// Closes OutFile; a failed close is a failed write.
Status CloseOutFile(OutFile* out);

#endif
