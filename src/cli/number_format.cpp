#include "number_format.h"

// Writes the digits of value from the right end of the buffer leftwards,
// with a comma after every third digit; padded forms go on with zeros
// until all 26 characters are written.
static char* WriteGroupedDigits(NumberBuffer buffer, uint64_t value, bool padded) {
  int position = kNumberTextLength;
  int digits_in_group = 0;
  buffer[position] = '\0';
  do {
    if (digits_in_group == 3) {
      buffer[--position] = ',';
      digits_in_group = 0;
    }
    buffer[--position] = static_cast<char>('0' + value % 10);
    value /= 10;
    digits_in_group++;
  } while (value != 0 || (padded && position > 0));
  return buffer + position;
}

const char* FormatGrouped(NumberBuffer buffer, uint64_t value) {
  return WriteGroupedDigits(buffer, value, false);
}

char* FormatPaddedGrouped(NumberBuffer buffer, uint64_t value) {
  return WriteGroupedDigits(buffer, value, true);
}
