/*
 * Times passes in whole wall-clock seconds and converts an arena's used length to KB.
 */
#include "common/pass_stats.h"

#include <ctime>

int64_t ElapsedSeconds(int64_t start, int64_t end) {
  int64_t seconds = end - start;
  return seconds > 0 ? seconds : 1;
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// 1022 used bytes give 1 KB, 1023 give 2.
uint64_t ArenaNeedKb(uint64_t used_length) { return ((used_length + 1) >> 10) + 1; }
