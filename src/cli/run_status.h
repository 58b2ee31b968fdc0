// The front end's own failures: those of the run around the engine's passes
// (the command line, OutFile's roles, the log), which no engine
// routine meets. They are numbered from the library's first caller code
// on, so that one qf_run_status carries either kind to the one routine that
// reports a failure (run_failure.h); the engine's codes keep its outcomes
// alone, and a sink's refusal of its own travels through the run unchanged.
#ifndef QUILLFINCH_CLI_RUN_STATUS_H
#define QUILLFINCH_CLI_RUN_STATUS_H

#include "quillfinch/quillfinch_run.h"

enum RunStatusCode : int {
  kRunOutFileIsRunFile = QF_FIRST_CALLER_CODE,  // OutFile is the log, the list, the swap file or the console
  kRunLogCannotOpen,       // the log cannot be opened
  kRunLogCannotWrite,      // the log cannot be written
  kRunTreeMethodRejected,  // a TreeMethod letter other than y, Y, z, Z
};

// A status of code (one of the library's or the front end's own) naming
// the file name (or null), with errno error (or 0) and a detail (or null).
inline qf_run_status MakeStatus(int code, const char* name, int error, const char* detail) {
  return qf_run_status{code, name, error, detail};
}
inline qf_run_status MakeRunStatus(RunStatusCode code, const char* name, int error, const char* detail) {
  return MakeStatus(code, name, error, detail);
}
inline qf_run_status OkStatus() { return MakeStatus(QF_OK, nullptr, 0, nullptr); }
inline bool IsOk(const qf_run_status& status) { return status.code == QF_OK; }

// True when status carries a front-end code rather than an engine outcome.
inline bool IsRunStatus(const qf_run_status& status) { return status.code >= QF_FIRST_CALLER_CODE; }

// The front-end code of a status for which IsRunStatus holds.
inline RunStatusCode RunStatusCodeOf(const qf_run_status& status) {
  return static_cast<RunStatusCode>(status.code);
}

#endif
