// Fuzz target for the command line: the input is split at NUL bytes into 0
// to 7 arguments (those after the program name). Acceptance, the resolved
// options and the BufferSize conversion are checked against a reference
// written here independently.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/run_options.h"

namespace {

constexpr size_t kMaxArguments = 7;

[[noreturn]] void Fail(const char* what, int argument_count) {
  std::fprintf(stderr, "run options mismatch with %d arguments: %s\n", argument_count, what);
  std::abort();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal conversion as the C library's strtoll does it for base 10, then
// clamped to the signed 32-bit range.
int32_t ReferenceConversion(const char* text) {
  const int64_t kCeiling = INT64_C(100000000000);  // far beyond 32 bits
  size_t i = 0;
  while (IsSpace(text[i])) i++;
  int64_t sign = 1;
  if (text[i] == '-') {
    sign = -1;
    i++;
  } else if (text[i] == '+') {
    i++;
  }
  int64_t value = 0;
  while (text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > kCeiling) value = kCeiling;
    i++;
  }
  value *= sign;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool IsTreeMethodLetter(char c) { return c == 'Y' || c == 'y' || c == 'Z' || c == 'z'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each argument in its own exactly sized heap block, so a read past its
  // NUL is reported.
  std::vector<std::unique_ptr<char[]>> storage;
  if (size > 0) {
    size_t start = 0;
    for (size_t i = 0; i <= size && storage.size() < kMaxArguments; i++) {
      if (i == size || data[i] == '\0') {
        const size_t length = i - start;
        std::unique_ptr<char[]> argument(new char[length + 1]);
        if (length > 0) std::memcpy(argument.get(), data + start, length);
        argument[length] = '\0';
        storage.push_back(std::move(argument));
        start = i + 1;
      }
    }
  }
  const int count = static_cast<int>(storage.size());
  std::vector<char*> arguments;
  for (auto& argument : storage) arguments.push_back(argument.get());

  for (int k = 0; k < count; k++) {
    if (ConvertBufferSize(arguments[static_cast<size_t>(k)]) !=
        ReferenceConversion(arguments[static_cast<size_t>(k)])) {
      Fail("BufferSize conversion differs", count);
    }
  }

  const bool count_accepted = ArgumentCountAccepted(count);
  if (count_accepted != (count >= 2 && count <= 5)) Fail("argument count acceptance", count);
  if (!count_accepted) return 0;

  RunOptions options;
  std::memset(&options, 0xA5, sizeof options);
  const bool accepted = ResolveRunOptions(count, arguments.data(), &options);

  const char letter = count >= 3 ? arguments[static_cast<size_t>(count - 1)][0] : kDefaultTreeMethod;
  if (accepted != (count >= 3 && IsTreeMethodLetter(letter))) Fail("TreeMethod acceptance", count);

  if (!accepted) return 0;  // the run ends; nothing reads the options then

  int32_t expected_size = QF_MIN_BUFFER_SIZE_KB;
  const int32_t converted = ReferenceConversion(arguments[2]);
  if (converted > expected_size) expected_size = converted;
  if (options.buffer_size_kb < QF_MIN_BUFFER_SIZE_KB) Fail("BufferSize below 1023", count);
  if (options.buffer_size_kb != expected_size) Fail("BufferSize differs", count);
  if (options.in_file != arguments[0] || options.out_file != arguments[1]) Fail("file names", count);
  if (options.tree_method != letter) Fail("TreeMethod letter", count);
  const bool swap = letter == 'Z' || letter == 'z';
  const bool counted = letter == 'Y' || letter == 'Z';
  if (options.storage_mode != (swap ? QF_SWAP_MODE : QF_MEMORY_MODE)) Fail("storage mode", count);
  if (options.counted != counted) Fail("output form", count);
  return 0;
}
