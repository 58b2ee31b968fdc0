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

const char* SystemReason(const char* fallback) {
  return errno != 0 ? strerror(errno) : fallback;
}
