/*
 * Prints a last message and exits; the file failures are fixed wordings over FailRun.
 */
#include "run/run_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void FailRun(int exit_code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  exit(exit_code);
}

void FailCannotOpen(const char* name) {
  FailRun(kExitFailure, "Quillfinch: Can't open file %s \n", name);
}

void FailCannotRead(const char* name, const char* reason) {
  FailRun(kExitFailure, "\nQuillfinch: Failure! Can't read file %s: %s\n", name, reason);
}

void FailCannotWrite(const char* name, const char* reason) {
  FailRun(kExitFailure, "\nQuillfinch: Failure! Can't write file %s: %s\n", name, reason);
}

// Successful calls need not reset errno, so set it to 0 before the call in question, or an older
// error's text may replace fallback.
const char* SystemReason(const char* fallback) {
  return errno != 0 ? strerror(errno) : fallback;
}
