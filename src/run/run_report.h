// The run's account of its work: the pass statistics and run totals, the
// console lines of every pass, the seven log lines of the pass report, the
// run totals and the arena-full report. Users compare runs by these lines and
// size the next run's BufferSize from them, so their texts are fixed.
#ifndef QUILLFINCH_RUN_RUN_REPORT_H
#define QUILLFINCH_RUN_RUN_REPORT_H

#include <cstdint>
#include <cstdio>

// Counters of one pass. The first four are reset when reading starts, the
// last four when the sweep starts.
struct PassStats {
  uint64_t phrase_count;          // windows formed, whatever their pass
  uint64_t byte_total;            // sizes of the input files opened
  uint32_t distinct_count;        // phrases newly stored
  uint64_t attempt_count;         // attempts to find or put a phrase
  uint32_t tree_count;            // non-empty slots met by the sweep
  uint64_t leaf_count;            // LEAFs shaken, ROOT LEAFs included
  uint32_t highest_stack_depth;   // deepest shaking path
  uint64_t shake_count;           // +2 per phrase line written
};

// Sums over all passes, cleared once before the first pass.
struct RunTotals {
  uint64_t distinct_count;
  uint64_t arena_kb;
};

// Whole seconds from start to end, never less than 1.
int64_t ElapsedSeconds(int64_t start, int64_t end);

// The calendar time in whole seconds.
int64_t NowSeconds();

// The arena need of a pass in KB, from the used length of its arena.
uint64_t ArenaNeedKb(uint64_t used_length);

void PrintPassHeader(uint32_t pass_index);
void PrintListLength(uint32_t list_length);
void PrintReadingLines(const PassStats* stats, int64_t reading_seconds);
// One sweep line; the closing line (closing true) shows 100 and ends in LF.
void PrintFlushingLine(uint64_t percentage, uint64_t rate, bool closing);
void PrintShakingTime(int64_t shaking_seconds);
void WriteReportHeader(FILE* log);
void WritePassReport(FILE* log, const PassStats* stats, int32_t buffer_size_kb,
                     uint64_t used_length);
void PrintPassDone();
void PrintRunTotals(const RunTotals* totals, uint64_t last_phrase_count, int64_t total_seconds);

// The storage arena cannot take another LEAF: reports on the console and in
// the log and ends the run with exit code 1.
[[noreturn]] void ReportArenaFull(FILE* log, const PassStats* stats, uint64_t arena_size,
                                  int32_t buffer_size_kb);

#endif
