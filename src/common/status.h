// The outcome of an engine routine. The engine never prints and never ends
// the process: it returns one of these, naming what failed, the file it
// failed on and the system's error number, and the front end alone turns it
// into a message and an exit code. The codes below are the engine's
// outcomes; a program that runs the engine numbers failures of its own from
// kFirstCallerStatusCode on (the tool's start at the library's
// QF_FIRST_CALLER_CODE, past it) and may carry them in a Status too; the
// engine never returns one of those.
#ifndef QUILLFINCH_COMMON_STATUS_H
#define QUILLFINCH_COMMON_STATUS_H

enum StatusCode : int {
  kStatusOk = 0,
  kStatusCannotOpen,          // an input or list file cannot be opened
  kStatusCannotRead,          // an open input or list file cannot be read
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
  kStatusCannotCreate,        // OutFile cannot be created or opened
  kStatusOutFileInUse,        // another run holds OutFile
  kStatusOutFileNotAFile,     // OutFile is a FIFO or a socket
  kStatusResultCannotWrite,   // a summary, histogram or top file cannot be written
  kFirstCallerStatusCode,     // the first of the codes a caller numbers itself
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
