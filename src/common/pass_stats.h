// The counters of one pass and the clock they are timed by. Every layer
// reads or advances these; they hold no text and print nothing.
#ifndef QUILLFINCH_COMMON_PASS_STATS_H
#define QUILLFINCH_COMMON_PASS_STATS_H

#include <cstdint>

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

// Whole seconds from start to end, never less than 1.
int64_t ElapsedSeconds(int64_t start, int64_t end);

// The calendar time in whole seconds.
int64_t NowSeconds();

// The arena need of a pass in KB, from the used length of its arena: the
// BufferSize that would have held the pass.
uint64_t ArenaNeedKb(uint64_t used_length);

#endif
