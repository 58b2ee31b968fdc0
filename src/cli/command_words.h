// The words of a command line that the tool and quillfinch-report read
// alike: an option given as "--name=value" or "--name value", and a plain
// decimal count with a bound.
#ifndef QUILLFINCH_CLI_COMMAND_WORDS_H
#define QUILLFINCH_CLI_COMMAND_WORDS_H

#include <cstdint>

// True when argument is the option `name`, alone or followed by "=value".
bool OptionIs(const char* argument, const char* name);

// The value of option `name` in argv[*i]: after its "=", or the next
// argument (*i then moves past it); null when there is none.
const char* OptionValue(int argc, char* const* argv, int* i, const char* name);

// Reads text as plain decimal digits, nothing else, of at most limit.
// False for an empty text, any other character, or a larger value.
bool ParseCount(const char* text, uint32_t limit, uint32_t* value);

#endif
