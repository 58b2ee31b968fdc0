// The one way a run gives up: a status becomes the console's message (on
// standard output, where the tool has always written it), one line on
// standard error in the usual "quillfinch: NAME: REASON" form, the log's
// arena-full report where it has one, and the process's exit code.
#ifndef QUILLFINCH_CLI_RUN_FAILURE_H
#define QUILLFINCH_CLI_RUN_FAILURE_H

#include <cstdint>

#include "console_report.h"
#include "quillfinch/quillfinch_run.h"

// Exit codes of the process.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;
constexpr int kExitStackOverflow = 13;
constexpr int kExitSignalBase = 128;

// What a failure is reported with besides its status.
struct FailureScene {
  PassConsole* console;      // the failing pass's console, or null (run level)
  const qf_pass_figures* pass;     // the failing pass, or null
  uint64_t input_bytes;      // the bytes a pass reads (for the arena-full advice), or 0
  // A reduce's unit, for the arena-full advice: where it is, and what it
  // has stored of what (its occurrences), in place of the pass's bytes.
  const char* unit_where = nullptr;  // e.g. "unit 3 of 64 (pass #2, range 2 of 2)", or null
  uint64_t unit_stored = 0;
  uint64_t unit_occurrences = 0;
};

// Reports status and returns the exit code the run ends with.
int ReportFailure(const qf_run_status& status, const FailureScene& scene);

// The reason the system gives for status (its errno), or its detail.
const char* FailureReason(const qf_run_status& status, const char* fallback);

#endif
