// The outcome of an engine routine. The engine never prints and never ends
// the process: it returns one of these, naming what failed, the file it
// failed on and the system's error number, and the front end alone turns it
// into a message and an exit code.
#ifndef QUILLFINCH_COMMON_STATUS_H
#define QUILLFINCH_COMMON_STATUS_H

enum StatusCode {
  kStatusOk = 0,
  kStatusCannotOpen,          // an input or list file cannot be opened
  kStatusCannotRead,          // an open input or list file cannot be read
  kStatusCannotCreate,        // OutFile cannot be created or opened
  kStatusCannotWrite,         // OutFile (or another output) cannot be written
  kStatusFileChanged,         // an input or the list changed between passes
  kStatusAllocationDenied,    // the hash table or the memory arena
  kStatusArenaFull,           // no room for another LEAF
  kStatusArenaExhausted,      // a self-sizing arena could not grow further
  kStatusSearchStackFull,     // search path deeper than the tree stack
  kStatusShakingStackFull,    // shaking path deeper than the tree stack
  kStatusSwapCannotCreate,    // the swap file cannot be created
  kStatusSwapInUse,           // another run holds the swap file
  kStatusSwapCannotRead,
  kStatusSwapCannotWrite,
  kStatusSwapCannotMap,
  kStatusCancelled,           // the caller asked the pass to stop
  kStatusInputIsOutFile,      // an input or the list is OutFile itself
  // The run's own failures, met by the front end.
  kStatusLogCannotOpen,       // the log cannot be opened
  kStatusLogCannotWrite,      // the log cannot be written
  kStatusTreeMethodRejected,  // a TreeMethod letter other than y, Y, z, Z
  kStatusOutFileInUse,        // another run holds OutFile
  kStatusOutFileNotAFile,     // OutFile is a FIFO or a socket
  kStatusResultCannotWrite,   // a summary, histogram or top file cannot be written
  kStatusOutFileIsRunFile,    // OutFile is the log, the list, the swap file or the console
};

struct Status {
  StatusCode code;
  const char* name;    // the file concerned, or null; points into the caller's
                       // arguments or the pass's state, valid while they live
  int error;           // errno of the failed call, or 0
  const char* detail;  // the reason when there is no errno, or null
};

inline Status OkStatus() { return Status{kStatusOk, nullptr, 0, nullptr}; }
inline Status MakeStatus(StatusCode code, const char* name, int error, const char* detail) {
  return Status{code, name, error, detail};
}
inline bool IsOk(const Status& status) { return status.code == kStatusOk; }

#endif
