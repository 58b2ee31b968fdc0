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

// The failures of the tool's files, each naming the file: one that cannot be
// opened, and (with the reason) one that cannot be read or written.
[[noreturn]] void FailCannotOpen(const char* name);
[[noreturn]] void FailCannotRead(const char* name, const char* reason);
[[noreturn]] void FailCannotWrite(const char* name, const char* reason);

// The reason the system gives for the last failed call (errno), or
// fallback when the call failed without setting one.
const char* SystemReason(const char* fallback);

#endif
