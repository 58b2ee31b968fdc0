// The tool's map and reduce (include/quillfinch/quillfinch_run.h) over the
// engine's (engine/map_reduce.h): each call is the engine's of the same
// name, its structs copied field by field.
#include <cerrno>
#include <new>
#include <string>

#include "api/run_bridge.h"
#include "engine/map_reduce.h"
#include "extract/input_files.h"

// Wraps the engine's map and reduce in C-style calls that give their results as a qf_run_status. A
// map is a single call and leaves no handle behind. A reduce is a handle: qf_reduce_open opens the
// run files, qf_reduce_take_out_file gives the descriptor of the output, qf_reduce_unit reduces
// one unit to a descriptor, and qf_reduce_free releases what the handle holds. The units of one
// handle share its runs, its config and its spare arena.
static_assert(QF_MAX_SLOT_SPLIT == kMaxSlotSplit, "the most ranges of a pass are the engine's");
// MapShard gets the caller's failed_name array itself, so the array needs room for the longest
// name and its closing zero.
static_assert(sizeof(qf_map_config{}.failed_name) == kMaxNameLength + 1,
              "a failed name has the room of a listed name");

struct qf_reduce {
  ReduceRuns runs;
  ReduceConfig config;
  OutFile out;
  std::string listed_out_file;  // the listed name a refused OutFile is
  // The fixed arena one unit leaves for the next, so that a reduce of
  // several units clears and faults in its pages once.
  SpareArena spare = {nullptr, 0};
};

qf_run_status qf_map_shard(qf_map_config* config) {
  MapConfig map;
  map.in_file = config->in_file;
  map.run_file = config->run_file;
  map.first_entry = config->first_entry;
  map.last_entry = config->last_entry;
  map.ranged = config->ranged != 0;
  map.range_from = config->range_from;
  map.range_to = config->range_to;
  map.slot_split = config->slot_split;
  map.counts_files = config->files_per_block != 0;
  return StatusOut(MapShard(&map, config->failed_name));
}

qf_run_status qf_reduce_open(const qf_reduce_config* config, qf_reduce** reduce) {
  *reduce = nullptr;
  qf_reduce* opened = new (std::nothrow) qf_reduce;
  if (opened == nullptr) return StatusOut(MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr));
  StoreConfig store = {};
  // A storage mode other than QF_SWAP_MODE falls back to memory mode.
  store.mode = config->storage_mode == QF_SWAP_MODE ? kSwapMode : kMemoryMode;
  store.buffer_size_kb = config->buffer_size_kb;
  store.self_sizing = config->self_sizing != 0;
  store.budget = nullptr;
  store.swap_lock = nullptr;
  // The config points into the handle that holds it, so a qf_reduce must stay where it was
  // allocated and can't be copied or moved.
  store.spare = &opened->spare;
  opened->config.store = store;
  opened->config.counted = config->counted != 0;
  opened->config.range = CountRange{config->range.min_count, config->range.max_count,
                                    config->range.min_files};
  // The tally is borrowed: it has to outlive the units reduced into it, and qf_reduce_free leaves
  // it alone. Null means that none is kept.
  opened->config.tally = config->tally != nullptr ? &config->tally->tally : nullptr;
  Status status = OpenReduceRuns(config->run_files, config->run_count, &opened->runs);
  if (!IsOk(status)) {
    delete opened;
    return StatusOut(status);
  }
  *reduce = opened;
  return StatusOut(status);
}

qf_run_status qf_reduce_take_out_file(qf_reduce* reduce, const char* in_file, const char* out_file,
                                      int* descriptor) {
  // The file is emptied once it has been taken. The descriptor is stored on failure too, so the
  // status has to be looked at first.
  Status status = TakeReduceOutFile(&reduce->runs, in_file, out_file, &reduce->out, &reduce->listed_out_file);
  if (IsOk(status)) status = EmptyOutFile(&reduce->out);
  *descriptor = reduce->out.descriptor;
  return StatusOut(status);
}

qf_run_status qf_reduce_close_out_file(qf_reduce* reduce) { return StatusOut(CloseOutFile(&reduce->out)); }

void qf_reduce_free(qf_reduce* reduce) {
  if (reduce == nullptr) return;
  // The status of this close is dropped. A caller that must know whether the output closed well
  // calls qf_reduce_close_out_file before freeing.
  CloseOutFile(&reduce->out);
  CloseReduceRuns(&reduce->runs);
  ReleaseSpareArena(&reduce->spare);
  delete reduce;
}

uint32_t qf_reduce_slot_split(const qf_reduce* reduce) { return reduce->runs.slot_split; }
int qf_reduce_counts_files(const qf_reduce* reduce) { return reduce->runs.counts_files ? 1 : 0; }

qf_run_status qf_reduce_unit(qf_reduce* reduce, uint32_t unit, int descriptor, const char* out_name,
                             qf_unit_figures* figures) {
  // Output goes to the descriptor passed in, not to reduce->out, so the caller decides where each
  // unit's lines land.
  PassOutput output = {descriptor, out_name, false, 0, nullptr, true};
  // Zeroed because the figures are copied out whatever the status: a failed unit shows zeros where
  // the engine set nothing.
  UnitFigures unit_figures = {};
  Status status = ReduceUnit(&reduce->runs, &reduce->config, unit, &output, &unit_figures);
  const PassStats& stats = unit_figures.stats;
  figures->unit = unit_figures.unit;
  figures->pass_index = unit_figures.pass_index;
  // Filled by position, so the order here must follow the fields of qf_pass_stats; swapping two of
  // the same type would still compile.
  figures->stats = qf_pass_stats{stats.phrase_count, stats.byte_total, stats.distinct_count,
                                 stats.attempt_count, stats.tree_count, stats.leaf_count,
                                 stats.highest_stack_depth, stats.shake_count};
  figures->buffer_size_kb = unit_figures.buffer_size_kb;
  figures->arena_size = unit_figures.arena_size;
  figures->used_length = unit_figures.used_length;
  figures->empty_length = unit_figures.empty_length;
  figures->files_read = unit_figures.files_read;
  figures->lines_written = unit_figures.lines_written;
  figures->lines_filtered = unit_figures.lines_filtered;
  figures->windows = unit_figures.windows;
  figures->occurrences_stored = unit_figures.occurrences_stored;
  figures->occurrences = unit_figures.occurrences;
  return StatusOut(status);
}
