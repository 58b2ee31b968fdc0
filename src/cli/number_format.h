// Number formatting: every number the front end shows on the console and in
// the log goes through one of these two routines (the engine writes OutFile's
// count field itself, see output/phrase_writer.h). Both write into a
// caller-owned number buffer and return a pointer into it, so the text can be
// handed straight to a "%s" of a formatted print.
#ifndef QUILLFINCH_CLI_NUMBER_FORMAT_H
#define QUILLFINCH_CLI_NUMBER_FORMAT_H

#include <cstdint>

// 26 characters of text and a terminating NUL: 20 digits and six commas.
constexpr int kNumberTextLength = 26;
constexpr int kNumberBufferSize = kNumberTextLength + 1;
typedef char NumberBuffer[kNumberBufferSize];

// Tails of the zero-padded form that callers print.
constexpr int kPercentTail = 23;  // "ddd"
constexpr int kRateTail = 16;     // "dd,ddd,ddd"
constexpr int kCountTail = 17;    // "d,ddd,ddd"

// The grouped decimal text of value ("1,023"), right-aligned in buffer; the
// returned pointer points at its first character.
const char* FormatGrouped(NumberBuffer buffer, uint64_t value);

// The value as 20 zero-padded digits grouped by commas, filling all 26
// characters; returns the buffer itself.
char* FormatPaddedGrouped(NumberBuffer buffer, uint64_t value);

#endif
