/*
 * Turns the positional arguments into run options. ResolveRunOptions reads the first two arguments
 * unchecked, so ArgumentCountAccepted has to pass first.
 */
#include "run/run_options.h"

#include <cstddef>

bool ArgumentCountAccepted(int argument_count) {
  return argument_count >= 2 && argument_count <= 5;
}

static bool IsConversionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t ConvertBufferSize(const char* text) {
  const int64_t kLimit = INT64_C(1) << 31;  // magnitude bound before saturating
  while (IsConversionSpace(*text)) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    // Digits stop counting once the bound is reached, so the 64-bit value cannot overflow however
    // long the text: 4294967296 grows from 429496729 to 4294967296, passes the bound and ends as
    // INT32_MAX.
    if (magnitude < kLimit) magnitude = magnitude * 10 + (*text - '0');
  }
  if (negative) return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude >= kLimit ? INT32_MAX : static_cast<int32_t>(magnitude);
}

bool ResolveRunOptions(int argument_count, char* const* arguments, RunOptions* options) {
  options->in_file = arguments[0];
  options->out_file = arguments[1];

  char letter = kDefaultTreeMethod;
  // With exactly three arguments the last one is also read as BufferSize below: "Y" selects the
  // method, converts to 0 and is raised to 1023. With five, the fourth is not read.
  if (argument_count >= 3) letter = arguments[argument_count - 1][0];

  int32_t buffer_size = kMinBufferSizeKb;
  if (argument_count >= 3) buffer_size = ConvertBufferSize(arguments[2]);
  if (buffer_size <= kMinBufferSizeKb) buffer_size = kMinBufferSizeKb;
  options->buffer_size_kb = buffer_size;
  options->tree_method = letter;

  switch (letter) {
    case 'Y': options->storage_mode = kMemoryMode; options->counted = true; return true;
    case 'y': options->storage_mode = kMemoryMode; options->counted = false; return true;
    case 'Z': options->storage_mode = kSwapMode; options->counted = true; return true;
    case 'z': options->storage_mode = kSwapMode; options->counted = false; return true;
    default: return false;
  }
}
