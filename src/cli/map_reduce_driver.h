// The tasks of a map-reduce count, as the command line asks for them:
//   quillfinch --map=RUN --shard=ENTRIES [--slot-split=K] [--files-per-block] InFile
//   quillfinch --reduce=RUNS --units=A-B [--slot-split=K] [--stats=FILE]
//              [--buffer-size=KB|auto] [--min-count=N] [--max-count=N] [--min-files=N]
//              [--summary=FILE] [--histogram=FILE] [--top=N --top-file=FILE]
//              [--files-per-block [--files-histogram=FILE] [--top-by=files]]
//              InFile OutFile [BufferSize] [SortMethod] [TreeMethod]
//   quillfinch --pass-log=STATS[,STATS...]
// ENTRIES is FIRST-LAST (list entries, 0-based, both included), FIRST, or
// FIRST:FROM-TO (bytes FROM up to TO of entry FIRST alone: the windows that
// end in them). RUNS is RUN,RUN,... or @FILE, a file naming them one per
// line, in shard order. A-B are units, 0-based, unit u being pass u / K
// (from 0) and its slot range u % K; a reduce over whole passes (K = 1)
// appends each pass's report to the log as a single run does, and
// a reduce asked for answers writes those of its units, which put together
// over all units are a single run's; --pass-log forms the reports of the passes from the stats files of
// their units.
#ifndef QUILLFINCH_CLI_MAP_REDUCE_DRIVER_H
#define QUILLFINCH_CLI_MAP_REDUCE_DRIVER_H

#include "run_options.h"

// True when the command line asks for a map, a reduce or a pass log.
bool MapReduceAsked(const CommandLine& line);

// Runs the task the command line asks for (argc and argv as main has
// them, for a summary's arguments), once the banner is out; returns the
// exit code.
int RunMapReduceTask(const CommandLine& line, int argc, char* const* argv);

#endif
