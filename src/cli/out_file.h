// OutFile as one run holds it: opened once, before anything is emptied,
// under an advisory lock that a second run naming the same file is refused
// by; emptied; written by the passes at their offsets; and, when the run
// fails or is interrupted, cut back to the end of the last complete pass,
// so that it never holds a torn line or a partial pass.
//
// A character device (/dev/null) is a sink: it is neither locked, emptied
// nor cut back, and lines are written to it in order. A FIFO or a socket is
// refused: a run must never wait for a reader. /dev/null itself is known
// as such: nobody reads it, so the passes form no lines for it.
#ifndef QUILLFINCH_CLI_OUT_FILE_H
#define QUILLFINCH_CLI_OUT_FILE_H

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "common/status.h"

struct SwapLock;

struct OutFile {
  const char* name;
  int descriptor;                   // -1 while not open
  bool positioned;                  // a regular file: written at offsets
  bool discards;                    // /dev/null: lines need not be formed
  bool created;                     // the run made it: it did not exist before
  uint64_t device, inode;           // the file opened
  std::shared_timed_mutex write_lock;  // shared by every write at offsets; alone around the cut
  std::atomic<uint64_t> committed;  // bytes of the passes completed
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
// Cuts OutFile back to its complete passes. Safe from a signal's watcher.
void CutBackOutFile(OutFile* out);
// Closes OutFile; a failed close is a failed write.
Status CloseOutFile(OutFile* out);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file of the run can take their numbers.
void OpenClosedStandardStreams();

// For --quiet: points standard output at /dev/null, so that the console's
// text goes nowhere while standard error still tells of failures. False,
// with a line for standard error in *error, when out_file (may be null) is
// the console itself, whose lines would be lost.
bool SilenceConsole(const char* out_file, std::string* error);

// The pass the run is in (WatchForInterrupts' current_pass) once every
// pass of the run is committed.
constexpr uint32_t kEveryPassCommitted = UINT32_MAX;

// From here on a console whose reader is gone (or that cannot be written)
// makes the writes to it fail instead of ending the process unannounced.
void IgnoreBrokenPipes();

// From here on SIGINT, SIGTERM and SIGHUP end the run cleanly: OutFile is
// cut back, the console flushed if that can be done at once, one line names
// the pass the run was in, a swap-mode run's swap file (swap_lock not null)
// is removed, and no pass can make it anew, and the process exits with 128
// plus the signal's number. A console that cannot be written
// (EndOnLostConsole) ends the run the same way with 128 plus SIGPIPE's
// number, and a mapped swap file's I/O error (SIGBUS) with exit code 1,
// the swap file left in place. The ending
// runs on a watcher thread of its own, takes no lock that a stalled thread
// may hold for longer than a short bound, and ends the process within a
// few seconds whatever the console and standard error do. Call before
// starting any thread.
void WatchForInterrupts(OutFile* out, const std::atomic<uint32_t>* current_pass, SwapLock* swap_lock);

// From here on nothing ends the run outside its own flow (a signal stays
// pending until the process exits); waits, for good, for an ending that is
// under way, which ends the process. The state WatchForInterrupts was given
// may go after it.
void EndWatching();

// A console write failed with error (an errno): hands the ending to the
// watcher and never returns. Only once WatchForInterrupts has been called.
[[noreturn]] void EndOnLostConsole(int error);

// The standard-error line of a console that failed with error before any
// pass began, and the exit code it ends a run with.
int ReportLostConsole(int error);

#endif
