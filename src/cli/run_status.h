// The front end's own failures: those of the run around the engine's passes
// (the command line, OutFile's roles, the log), which no engine
// routine meets. They are numbered after the engine's codes, so that one
// Status carries either kind to the one routine that reports a failure
// (cli/run_failure.h); the engine's enumeration keeps its outcomes alone.
#ifndef QUILLFINCH_CLI_RUN_STATUS_H
#define QUILLFINCH_CLI_RUN_STATUS_H

#include "common/status.h"

enum RunStatusCode : int {
  kRunOutFileIsRunFile = kFirstCallerStatusCode,  // OutFile is the log, the list, the swap file or the console
  kRunLogCannotOpen,       // the log cannot be opened
  kRunLogCannotWrite,      // the log cannot be written
  kRunTreeMethodRejected,  // a TreeMethod letter other than y, Y, z, Z
};

// A status of the front end's own, in the fields MakeStatus fills.
inline Status MakeRunStatus(RunStatusCode code, const char* name, int error, const char* detail) {
  return Status{static_cast<StatusCode>(code), name, error, detail};
}

// True when status carries a front-end code rather than an engine outcome.
inline bool IsRunStatus(const Status& status) { return status.code >= kFirstCallerStatusCode; }

// The front-end code of a status for which IsRunStatus holds.
inline RunStatusCode RunStatusCodeOf(const Status& status) {
  return static_cast<RunStatusCode>(status.code);
}

#endif
