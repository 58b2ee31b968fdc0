/*
 * Prints the progress of reading to standard output. The periodic and the closing line share one
 * function and differ in their line end and in how the 64ths are obtained.
 */
#include "extract/progress_line.h"

#include <cstdio>

#include "run/number_format.h"

static const char* const kSpinner[4] = {"|", "/", "-", "\\"};
// Both forms advance it, so a closing line also moves the spinner on.
static uint32_t spinner_index = 0;

void ResetSpinner() { spinner_index = 0; }

static void PrintProgress(const PassStats* stats, int64_t reading_start, uint64_t done,
                          bool closing) {
  const char* spinner = kSpinner[spinner_index % 4];
  spinner_index++;
  uint64_t seconds = static_cast<uint64_t>(ElapsedSeconds(reading_start, NowSeconds()));
  NumberBuffer rate, phrases, distinct;
  FormatPaddedGrouped(rate, stats->phrase_count / seconds);
  printf(closing ? "%s; %sP/s; Phrase count: %s of them %s distinct; Done: %lu/64\n"
                 : "%s; %sP/s; Phrase count: %s of them %s distinct; Done: %lu/64\r",
         spinner, rate + kRateTail, FormatGrouped(phrases, stats->phrase_count),
         FormatGrouped(distinct, stats->distinct_count), static_cast<unsigned long>(done));
}

void PrintPeriodicLine(const PassStats* stats, int64_t reading_start, uint64_t file_position,
                       uint64_t file_size) {
  // Multiplying before dividing keeps the fraction: byte 262,144 of 1,048,576 gives 16, where
  // dividing first would give 0.
  PrintProgress(stats, reading_start, file_position * 64 / file_size, false);
}

void PrintClosingLine(const PassStats* stats, int64_t reading_start) {
  PrintProgress(stats, reading_start, 64, true);
}
