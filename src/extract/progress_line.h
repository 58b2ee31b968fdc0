// The reading progress line: a spinner, the phrase rate, the pass's phrase
// and distinct counts and how far the current file has been read, in 64ths.
// The periodic form ends in CR and is rewritten in place every 262,144
// phrases; the closing form ends in LF after every input file.
#ifndef QUILLFINCH_EXTRACT_PROGRESS_LINE_H
#define QUILLFINCH_EXTRACT_PROGRESS_LINE_H

#include <cstdint>

#include "run/run_report.h"

// A periodic line is due when the phrase count's low 18 bits are zero.
constexpr uint64_t kProgressPeriod = 262144;

// Starts the spinner again at "|"; called once per pass before the list.
void ResetSpinner();

// The periodic line, for the byte at file_position of a file of file_size
// bytes.
void PrintPeriodicLine(const PassStats* stats, int64_t reading_start, uint64_t file_position,
                       uint64_t file_size);

// The closing line of a file: always "Done: 64/64".
void PrintClosingLine(const PassStats* stats, int64_t reading_start);

#endif
