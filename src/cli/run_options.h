// The command line:
//   quillfinch [OPTION]... InFile OutFile [BufferSize] [SortMethod] [TreeMethod]
// Options come first, each beginning with "--", and "--" ends them; a
// command line whose first argument does not begin with "--" has none.
// The positional arguments are fixed by their number, the last one is always
// TreeMethod, and only its first character counts. This module turns the
// argument vector into the run options that the rest of the tool reads.
#ifndef QUILLFINCH_CLI_RUN_OPTIONS_H
#define QUILLFINCH_CLI_RUN_OPTIONS_H

#include <cstdint>
#include <string>

#include "quillfinch/quillfinch_run.h"

// The TreeMethod a run without one gets; it is rejected like every letter
// other than y, Y, z and Z.
constexpr char kDefaultTreeMethod = 'X';

// The count range of a run without --min-count and --max-count: every line.
constexpr qf_count_range kEveryPrintedCount = {1, QF_COUNT_LIMIT, 1};

struct RunOptions {
  const char* in_file;        // list file of input file names
  const char* out_file;       // phrase list
  int32_t buffer_size_kb;     // storage arena size in KB, at least 1023
  char tree_method;           // y, Y, z or Z
  qf_storage_mode storage_mode; // memory for y/Y, swap file for z/Z
  bool counted;               // upper case: lines carry occurrence counts
};

// What the options before the positional arguments ask for.
struct CommandLine {
  bool help;
  bool version;
  uint32_t threads;           // passes at once; 0: one per online core
  bool buffer_size_given;     // --buffer-size
  bool buffer_size_auto;      // --buffer-size=auto
  int32_t buffer_size_kb;     // --buffer-size=KB, as converted
  uint32_t passes;            // bit p: pass index p runs
  const char* summary_file;   // --summary, or null
  const char* histogram_file; // --histogram, or null
  const char* top_file;       // --top-file, or null
  uint32_t top;               // --top: top blocks written to top_file; 0 with none
  bool top_by_files;          // --top-by=files: the top blocks ranked by files
  bool files_per_block;       // --files-per-block: the files that hold each block
  const char* files_histogram_file;  // --files-histogram, or null
  qf_count_range range;       // --min-count, --max-count, --min-files: the lines OutFile keeps
  bool min_files_given;       // --min-files was given, whatever its value
  bool quiet;                 // --quiet: no console text on standard output
  bool progress;              // --progress: one progress line on standard error
  // The tasks of a map-reduce count (map_reduce_driver.h):
  const char* map_file;       // --map: the run file a map writes, or null
  const char* shard;          // --shard: the map's shard, as given
  uint32_t slot_split;        // --slot-split: ranges per pass; 0 when not given
  const char* reduce_runs;    // --reduce: the run files, or @FILE naming them; or null
  const char* units;          // --units: the reduce's units, as given
  const char* stats_file;     // --stats: the reduce's unit figures, or null
  const char* pass_log;       // --pass-log: stats files whose passes go to the log; or null
  int argument_count;         // positional arguments
  char* const* arguments;     // the first positional argument
};

// The most threads --threads takes.
constexpr uint32_t kMaxThreads = 4096;

// True when the run tallies its blocks: a summary, histogram or top list.
inline bool WantsAnswers(const CommandLine& line) {
  return line.summary_file != nullptr || line.histogram_file != nullptr || line.top != 0 ||
         line.files_histogram_file != nullptr;
}

// Reads the options of argv (argc as main has it). False, with one line for
// standard error in *error, when an option is unknown or has a bad value.
bool ParseCommandLine(int argc, char* const* argv, CommandLine* line, std::string* error);

// Reads a pass list ("1-8,17,30-32") into pass bits; false when it is bad.
bool ParsePassList(const char* text, uint32_t* passes);

// True for 2, 3, 4 or 5 positional arguments.
bool ArgumentCountAccepted(int argument_count);

// Resolves the positional arguments into options. Returns false when the
// TreeMethod letter is not one of y, Y, z, Z.
bool ResolveRunOptions(int argument_count, char* const* arguments, RunOptions* options);

// The decimal conversion of BufferSize: leading white space, an optional
// sign, digits up to the first other character; no digits give 0. Values
// beyond the signed 32-bit range saturate instead of overflowing.
int32_t ConvertBufferSize(const char* text);

#endif
