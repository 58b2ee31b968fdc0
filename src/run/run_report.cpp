/*
 * Turns a pass's counters and timings into fixed-format text, partly on the console through printf
 * and partly in a log handle the caller passes in. No state is kept here: the callers own the
 * statistics, the log and the clock readings, and the numbers are formatted into buffers local to
 * each call. Timings come from two NowSeconds readings put through ElapsedSeconds, whose result
 * the rate lines divide by. The pass report needs both the reading and the sweep counters, so it
 * belongs after the sweep, while the arena-full report uses reading counters alone and ends the
 * run.
 */
#include "run/run_report.h"

#include <ctime>

#include "run/number_format.h"
#include "run/run_failure.h"

// The floor of 1 covers work finished within one clock tick and a clock set back: 100 to 100 and
// 100 to 97 both give 1. PrintReadingLines and PrintRunTotals divide by such a value without
// checking it, so a 0 here would be a division by zero there.
int64_t ElapsedSeconds(int64_t start, int64_t end) {
  int64_t seconds = end - start;
  return seconds > 0 ? seconds : 1;
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// The result times 1024 is always more than used_length: 0 and 1022 bytes give 1, 1023 and 1024
// give 2. The swap file's trim size is derived from it too, so rounding down here would cut into
// used bytes.
uint64_t ArenaNeedKb(uint64_t used_length) { return ((used_length + 1) >> 10) + 1; }

// pass_index counts from 0, so index 0 prints as pass 1 and index 31 as pass 32.
void PrintPassHeader(uint32_t pass_index) {
  printf("Pass #%lu of %lu:\n", static_cast<unsigned long>(pass_index + 1), 32UL);
}

void PrintListLength(uint32_t list_length) {
  printf("Size of input file with files for Quillfinching: %lu\n",
         static_cast<unsigned long>(list_length));
}

void PrintReadingLines(const PassStats* stats, int64_t reading_seconds) {
  NumberBuffer number;
  uint64_t seconds = static_cast<uint64_t>(reading_seconds);
  printf("Bytes per second performance: %sB/s\n", FormatGrouped(number, stats->byte_total / seconds));
  printf("Phrases per second performance: %sP/s\n",
         FormatGrouped(number, stats->phrase_count / seconds));
  printf("Time for putting phrases into trees: %d second(s)\n", static_cast<int>(reading_seconds));
}

// A progress line ends in a carriage return, so the next one overwrites it in place; the closing
// line ends in a line feed and stays.
void PrintFlushingLine(uint64_t percentage, uint64_t rate, bool closing) {
  NumberBuffer percent_text, rate_text;
  FormatPaddedGrouped(percent_text, percentage);
  FormatPaddedGrouped(rate_text, rate);
  printf(closing ? "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\n"
                 : "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\r",
         percent_text + kPercentTail, rate_text + kRateTail);
}

void PrintShakingTime(int64_t shaking_seconds) {
  printf("Time for shaking phrases from trees: %d second(s)\n", static_cast<int>(shaking_seconds));
}

void WriteReportHeader(FILE* log) { fprintf(log, "Quillfinch report:\n"); }

void WritePassReport(FILE* log, const PassStats* stats, int32_t buffer_size_kb,
                     uint64_t used_length) {
  NumberBuffer number;
  // Trees beyond the first phrase are what is counted: 1,000 distinct phrases in 900 trees give
  // 100. The subtraction is unsigned and relies on tree_count not exceeding distinct_count.
  uint32_t collisions = stats->distinct_count - stats->tree_count;
  // The root level is left out; a depth of 0, from a sweep that met no tree, stays 0 instead of
  // wrapping around.
  uint32_t highest = stats->highest_stack_depth > 0 ? stats->highest_stack_depth - 1 : 0;
  fprintf(log, "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): %s\n",
          FormatGrouped(number, collisions));
  fprintf(log, "Number Of Trees(GREATER THE BETTER): %s\n", FormatGrouped(number, stats->tree_count));
  // Each tree has exactly one ROOT LEAF, so taking off the tree count leaves the others.
  fprintf(log, "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: %s\n",
          FormatGrouped(number, stats->leaf_count - stats->tree_count));
  fprintf(log,
          "Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): %s\n",
          FormatGrouped(number, highest));
  fprintf(log, "Used value for third parameter in KB: %s\n",
          FormatGrouped(number, static_cast<uint64_t>(buffer_size_kb)));
  fprintf(log, "Use next time as third parameter: %s\n", FormatGrouped(number, ArenaNeedKb(used_length)));
  fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
          FormatGrouped(number, stats->attempt_count));
}

void PrintPassDone() { printf("Quillfinch: Current pass done.\n"); }

// phrase_count takes in windows of every pass, so the last pass's count stands for the whole
// input; a sum over passes would count phrases repeatedly.
void PrintRunTotals(const RunTotals* totals, uint64_t last_phrase_count, int64_t total_seconds) {
  NumberBuffer number;
  printf("\nTotal memory needed for one pass: %sKB\n", FormatGrouped(number, totals->arena_kb));
  printf("Total distinct phrases: %s\n", FormatGrouped(number, totals->distinct_count));
  printf("Total time: %d second(s)\n", static_cast<int>(total_seconds));
  printf("Total performance: %sP/s i.e. phrases per second\n",
         FormatGrouped(number, last_phrase_count / static_cast<uint64_t>(total_seconds)));
}

void ReportArenaFull(FILE* log, const PassStats* stats, uint64_t arena_size,
                     int32_t buffer_size_kb) {
  static const char kIncrementMessage[] =
      "Quillfinch: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";
  // Two buffers, because the first line formats two numbers before fprintf reads either.
  NumberBuffer phrases, distinct;
  fprintf(log, "Word count: %s of them %s distinct\n", FormatGrouped(phrases, stats->phrase_count),
          FormatGrouped(distinct, stats->distinct_count));
  fprintf(log, "Allocated memory: %s bytes\n", FormatGrouped(phrases, arena_size));
  fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
          FormatGrouped(phrases, stats->attempt_count));
  fprintf(log, "Used value for third parameter in KB: %lu\n",
          static_cast<unsigned long>(static_cast<uint32_t>(buffer_size_kb)));
  fprintf(log, "%s\n", kIncrementMessage);
  // This call does not return, so the log lines must be written before it.
  FailRun(kExitFailure, "\n%s", kIncrementMessage);
}
