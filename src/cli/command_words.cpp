/*
 * Matches option words, finds their values and reads bounded counts; OptionIs must have matched
 * first, since OptionValue looks at the character just past the name.
 */
#include "command_words.h"

#include <cstring>

constexpr uint64_t kDecimalBase = 10;

bool OptionIs(const char* argument, const char* name) {
  size_t length = strlen(name);
  return strncmp(argument, name, length) == 0 && (argument[length] == '\0' || argument[length] == '=');
}

const char* OptionValue(int argc, char* const* argv, int* i, const char* name) {
  const char* argument = argv[*i];
  size_t length = strlen(name);
  if (argument[length] == '=') return argument + length + 1;
  if (*i + 1 >= argc) return nullptr;
  *i += 1;
  return argv[*i];
}

bool ParseCount(const char* text, uint32_t limit, uint32_t* value) {
  if (*text < '0' || *text > '9') return false;
  uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    number = number * kDecimalBase + static_cast<uint64_t>(*text - '0');
    // Tested after each digit, so number is at most limit before the next step and 64 bits cannot
    // overflow.
    if (number > limit) return false;
  }
  if (*text != '\0') return false;
  *value = static_cast<uint32_t>(number);
  return true;
}
