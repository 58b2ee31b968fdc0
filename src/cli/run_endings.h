// The standard streams made safe for a run, and the endings of a run from
// outside its flow: an interrupt, a console that cannot be written, and a
// swap file's I/O fault. Each cuts OutFile back to its complete passes and
// ends the process in bounded time.
#ifndef QUILLFINCH_CLI_RUN_ENDINGS_H
#define QUILLFINCH_CLI_RUN_ENDINGS_H

#include <string>

struct qf_run;

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file of the run can take their numbers.
void OpenClosedStandardStreams();

// For --quiet: points standard output at /dev/null, so that the console's
// text goes nowhere while standard error still tells of failures. False,
// with a line for standard error in *error, when out_file (may be null) is
// the console itself, whose lines would be lost.
bool SilenceConsole(const char* out_file, std::string* error);

// From here on a console whose reader is gone (or that cannot be written)
// makes the writes to it fail instead of ending the process unannounced.
void IgnoreBrokenPipes();

// From here on SIGINT, SIGTERM and SIGHUP end the run cleanly: OutFile is
// cut back, the console flushed if that can be done at once, one line names
// the pass the run was in, a swap-mode run's swap file (swap_mode)
// is removed, and no pass can make it anew, and the process exits with 128
// plus the signal's number. A console that cannot be written
// (EndOnLostConsole) ends the run the same way with 128 plus SIGPIPE's
// number, and a mapped swap file's I/O error (SIGBUS) with exit code 1,
// the swap file left in place. The ending
// runs on a watcher thread of its own, takes no lock that a stalled thread
// may hold for longer than a short bound, and ends the process within a
// few seconds whatever the console and standard error do. Call before
// starting any thread.
void WatchForInterrupts(qf_run* run, bool swap_mode);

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
