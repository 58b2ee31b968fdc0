// The engine's side of a map-reduce count: the input read once across many
// tasks. A map reads one shard of the input (whole list entries, or a byte
// range of one entry) and writes its run file (output/run_file.h): for every
// unit, a pass or one of its slot ranges, the shard's occurrences of that
// unit's blocks in reading order. A reduce replays the units' sections of
// the runs of every shard, shard after shard, into the unit's store through
// the batch store's loop, and sweeps the unit's slot range into OutFile.
//
// Why the result is a single run's: a slot's tree depends only on the order
// of the occurrences of that slot's blocks, and the replay gives each slot
// its occurrences in the single run's reading order. So every tree takes
// the same shape, with the same counts (saturating as usual), the same
// attempts, files and arena bytes; and the parts of the units, in unit
// order, are the passes' lines, in pass order: OutFile.
//
// A unit u is pass u / K, slot range u % K, where K (the slot split) cuts
// every pass's slots into K equal ranges. Neither routine prints nor ends
// the process: each returns a Status.
#ifndef QUILLFINCH_ENGINE_MAP_REDUCE_H
#define QUILLFINCH_ENGINE_MAP_REDUCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/pass_stats.h"
#include "common/status.h"
#include "engine/quillfinch_engine.h"
#include "engine/run_out_file.h"
#include "output/block_tally.h"
#include "output/run_file.h"
#include "store/leaf_store.h"

// What one map task reads: list entries first_entry to last_entry
// (0-based, both included), or with a range, bytes range_from up to
// range_to of entry first_entry (== last_entry) alone: the windows that
// end in that range, read from 47 bytes before it.
struct MapConfig {
  const char* in_file;     // the list file
  const char* run_file;    // the run file written
  uint64_t first_entry;
  uint64_t last_entry;
  bool ranged;
  uint64_t range_from;
  uint64_t range_to;       // a range past the file's end ends at its end
  uint32_t slot_split;     // K: a power of two, 1 to kMaxSlotSplit
  bool counts_files;       // the streams hold FILE records
};

// The slots of unit in a run of slot split K: from *first up to *end.
void UnitSlots(uint32_t slot_split, uint32_t unit, uint32_t* first, uint32_t* end);

// Reads the shard and writes its run file (created, or emptied first).
// The list and every file are checked as a pass checks them (input_checks.h,
// the run file as OutFile, one ledger); a list of no entries has the one
// shard 0-0, which holds no window and ends where it starts. An entry past
// the list's end, an empty shard or a range that starts past its file's
// end is refused with
// kStatusCannotOpen and a detail. kStatusAllocationDenied when the
// streams or the index of the shard's blocks cannot be had. A status that
// names an input file names it in failed_name (room for kMaxNameLength + 1
// characters), the caller's.
Status MapShard(const MapConfig* config, char* failed_name);

// What a reduce task replays into: the store's configuration, the lines'
// form and range, as a pass has them; and, when tally is set, the tally
// (output/block_tally.h) every unit's blocks are tallied into as a pass
// tallies its own, with the tally's top limit and order. Its files
// spectrum is kept when the runs count files; the caller's tally must be
// made so too.
struct ReduceConfig {
  StoreConfig store;       // counts_files comes from the runs
  bool counted;
  CountRange range;
  BlockTally* tally = nullptr;  // the caller's; or null
};

// The runs of a reduce, opened and checked: one slot split and one form
// for all, and shards that follow each other from the list's start to
// its end.
struct ReduceRuns {
  std::vector<RunFileReader> runs;
  uint32_t slot_split;
  bool counts_files;
  uint64_t windows, bytes, files;  // summed over the shards
};

// Opens the run files names[0 .. count - 1], in shard order. A file that
// is not a run file, is damaged, or disagrees with the others is refused
// (kStatusCannotRead, naming it, with a detail); shards given out of
// order, overlapping or leaving a gap are refused likewise.
Status OpenReduceRuns(const char* const* names, uint32_t count, ReduceRuns* runs);
void CloseReduceRuns(ReduceRuns* runs);

// Takes OutFile of a reduce as a run takes its OutFile (run_out_file.h):
// opened, made if missing, and locked without being changed; a FIFO or a
// socket is refused (kStatusOutFileNotAFile), as is a file another run
// holds (kStatusOutFileInUse). A regular OutFile that is one of the runs'
// files, or a file the list in_file names, is refused as a run refuses an
// input that is OutFile (kStatusInputIsOutFile, naming the run file or the
// listed name, which *listed keeps). On failure OutFile is as it was and
// not open.
Status TakeReduceOutFile(const ReduceRuns* runs, const char* in_file, const char* out_name, OutFile* out,
                         std::string* listed);

// What one unit's reduce did: its pass's figures as a pass of a single run
// would have them for the unit's slots.
struct UnitFigures {
  uint32_t unit;
  uint32_t pass_index;
  PassStats stats;            // phrase_count, byte_total: the shards' sums
  int32_t buffer_size_kb;
  uint64_t arena_size;
  uint64_t used_length;       // of its arena
  uint64_t empty_length;      // the used length of its arena before any LEAF
  uint64_t files_read;
  uint64_t windows;           // the unit's occurrences replayed: windows whose slot is the unit's
  uint64_t lines_written;
  uint64_t lines_filtered;
  uint64_t output_length;     // bytes of OutFile its lines take
  uint64_t occurrences_stored;  // on a full arena: the unit's occurrences stored before it filled,
  uint64_t occurrences;         // and all of the unit's occurrences in the runs
};

// Replays unit's sections of every run, in order, into a fresh store of
// the unit's pass and sweeps the unit's slots to output (in order, at its
// descriptor's position). *figures is filled on success and on a failure
// of the store (an arena full: the figures as they stood, with the
// occurrences stored before it filled and all the unit's occurrences).
// With a tally in config, the unit's blocks are merged into it on success
// only, so that a failed unit leaves the tally as it was.
Status ReduceUnit(const ReduceRuns* runs, const ReduceConfig* config, uint32_t unit,
                  const PassOutput* output, UnitFigures* figures);

#endif
