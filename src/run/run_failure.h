// The one way the tool gives up: print a message on the console and end the
// process with an exit code. Nothing is retried or released first; ending
// the process flushes and closes the streams that are still open.
#ifndef QUILLFINCH_RUN_RUN_FAILURE_H
#define QUILLFINCH_RUN_RUN_FAILURE_H

// Exit codes of the process.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;
constexpr int kExitStackOverflow = 13;

// Prints the printf-style message to standard output and exits.
[[noreturn]] void FailRun(int exit_code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The reason the system gives for the last failed call (errno), or
// fallback when the call failed without setting one.
const char* SystemReason(const char* fallback);

#endif
