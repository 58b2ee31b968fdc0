// The reduce of a unit (see map_reduce.h): the runs' sections of the unit
// read one after the other, their records replayed in order into a fresh
// store of the unit's pass through the batch store's loop
// (StoreReplayedBlocks), in batches of up to kHashBatch blocks, and the
// unit's slots swept into OutFile by the pass's own sweep.
//
// A FILE record ends the batch before it, so that the blocks before it are
// stored with the file fields they were read with, and sets the phrase
// record's fields as a pass does at a file's opening (BeginFileRecords).
// A record that does not fit its run (an AGAIN past the blocks met, a slot
// outside the unit, a FILE where no files are counted) is a damaged run
// file: nothing is misread.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

#include "engine/batch_store.h"
#include "engine/input_checks.h"
#include "engine/map_reduce.h"
#include "extract/block_hash.h"
#include "extract/input_files.h"

static bool SamePlace(const ShardPlace& a, const ShardPlace& b) {
  return a.entry == b.entry && a.byte == b.byte;
}

static Status Disagrees(ReduceRuns* runs, const char* name, const char* detail) {
  CloseReduceRuns(runs);
  return MakeStatus(kStatusCannotRead, name, 0, detail);
}

Status OpenReduceRuns(const char* const* names, uint32_t count, ReduceRuns* runs) {
  runs->runs.clear();
  runs->windows = runs->bytes = runs->files = 0;
  if (count == 0) return MakeStatus(kStatusCannotOpen, nullptr, EINVAL, "no run files");
  runs->runs.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    Status opened = OpenRunFile(names[i], &runs->runs[i]);
    if (!IsOk(opened)) {
      CloseReduceRuns(runs);
      return opened;
    }
    const RunFileHeader& header = runs->runs[i].header;
    if (i == 0) {
      runs->slot_split = header.slot_split;
      runs->counts_files = (header.flags & kRunFlagCountsFiles) != 0;
      if (!SamePlace(header.start, ShardPlace{0, 0})) {
        return Disagrees(runs, names[i], "the first run's shard does not start at the list's start");
      }
    } else {
      const RunFileHeader& before = runs->runs[i - 1].header;
      if (header.slot_split != runs->slot_split) {
        return Disagrees(runs, names[i], "run file of another slot split than the first");
      }
      if (((header.flags & kRunFlagCountsFiles) != 0) != runs->counts_files) {
        return Disagrees(runs, names[i], "run file counts files per block where the first does not, or the reverse");
      }
      if (header.list_entries != before.list_entries) {
        return Disagrees(runs, names[i], "run file of a list of another length than the first");
      }
      if (!SamePlace(header.start, before.end)) {
        return Disagrees(runs, names[i], "run file's shard does not start where the one before ends");
      }
    }
    runs->windows += header.windows;
    runs->bytes += header.bytes;
    runs->files += header.files;
  }
  const RunFileHeader& last = runs->runs[count - 1].header;
  if (!SamePlace(last.end, ShardPlace{last.list_entries, 0})) {
    return Disagrees(runs, names[count - 1], "the last run's shard does not end at the list's end");
  }
  return OkStatus();
}

void CloseReduceRuns(ReduceRuns* runs) {
  for (RunFileReader& run : runs->runs) CloseRunFile(&run);
  runs->runs.clear();
}

Status TakeReduceOutFile(const ReduceRuns* runs, const char* in_file, const char* out_name, OutFile* out,
                         std::string* listed) {
  Status opened = OpenOutFile(out, out_name);
  if (!IsOk(opened)) return opened;
  if (!out->positioned) return OkStatus();
  const WrittenFile written = {true, out->device, out->inode, out_name};
  for (const RunFileReader& run : runs->runs) {
    struct stat identity;
    if (fstat(run.descriptor, &identity) == 0 && static_cast<uint64_t>(identity.st_dev) == out->device &&
        static_cast<uint64_t>(identity.st_ino) == out->inode) {
      DiscardOutFile(out);
      return MakeStatus(kStatusInputIsOutFile, run.name, 0, out_name);
    }
  }
  FindWrittenFileInList(in_file, written, listed);
  if (!listed->empty()) {
    DiscardOutFile(out);
    return MakeStatus(kStatusInputIsOutFile, listed->c_str(), 0, out_name);
  }
  return OkStatus();
}

// The blocks of one batch waiting to be stored.
struct ReplayQueue {
  const uint8_t* blocks[kHashBatch];
  uint32_t slots[kHashBatch];
  size_t count;
  uint64_t stored;  // occurrences stored so far
};

static Status FlushQueue(PassState* state, ReplayQueue* queue) {
  size_t stored = 0;
  Status status = StoreReplayedBlocks(state, queue->blocks, queue->slots, queue->count, &stored);
  queue->stored += stored;
  queue->count = 0;
  return status;
}

static Status Damaged(const RunFileReader& run) {
  return MakeStatus(kStatusCannotRead, run.name, 0, "run file is damaged (a record)");
}

// Replays one run's section of the unit whose slots start at first_slot.
static Status ReplaySection(PassState* state, const RunFileReader& run, const std::vector<uint8_t>& bytes,
                            uint32_t first_slot, uint32_t range_slots, bool counts_files,
                            ReplayQueue* queue) {
  std::vector<const uint8_t*> block_of;
  std::vector<uint32_t> slot_of;
  const uint8_t* at = bytes.data();
  const uint8_t* end = at + bytes.size();
  while (at < end) {
    RunRecord record;
    if (!NextRunRecord(&at, end, &record)) return Damaged(run);
    if (record.kind == kRecordFile) {
      if (!counts_files || record.value > UINT32_MAX) return Damaged(run);
      if (queue->count > 0) {
        Status stored = FlushQueue(state, queue);
        if (!IsOk(stored)) return stored;
      }
      BeginFileRecords(state, static_cast<uint32_t>(record.value));
      continue;
    }
    if (record.kind == kRecordNew) {
      if (record.value >= range_slots) return Damaged(run);
      block_of.push_back(record.block);
      slot_of.push_back(first_slot + static_cast<uint32_t>(record.value));
      record.value = block_of.size() - 1;
    } else if (record.value >= block_of.size()) {
      return Damaged(run);
    }
    queue->blocks[queue->count] = block_of[record.value];
    queue->slots[queue->count] = slot_of[record.value];
    if (++queue->count == kHashBatch) {
      Status stored = FlushQueue(state, queue);
      if (!IsOk(stored)) return stored;
    }
  }
  return queue->count > 0 ? FlushQueue(state, queue) : OkStatus();
}

// All occurrences of unit in the runs: its NEW and AGAIN records; false
// when a section cannot be read or decoded.
static bool CountUnitOccurrences(const ReduceRuns* runs, uint32_t unit, uint64_t* occurrences) {
  *occurrences = 0;
  std::vector<uint8_t> bytes;
  for (const RunFileReader& run : runs->runs) {
    if (!IsOk(ReadRunSection(&run, unit, &bytes))) return false;
    const uint8_t* at = bytes.data();
    const uint8_t* end = at + bytes.size();
    while (at < end) {
      RunRecord record;
      if (!NextRunRecord(&at, end, &record)) return false;
      if (record.kind != kRecordFile) ++*occurrences;
    }
  }
  return true;
}

static void FillFigures(const PassState* state, uint32_t unit, uint64_t empty_length,
                        UnitFigures* figures) {
  figures->unit = unit;
  figures->pass_index = state->config.pass_index;
  figures->stats = state->stats;
  figures->buffer_size_kb = state->store.buffer_size_kb;
  figures->arena_size = state->store.arena_size;
  figures->used_length = UsedLength(&state->store);
  figures->empty_length = empty_length;
  figures->files_read = state->files_read;
  figures->windows = state->pass_window_count;
  figures->lines_written = state->lines_written;
  figures->lines_filtered = state->lines_filtered;
  figures->output_length = PassOutputLength(state);
}

// The replay of every run and the sweep, in a state set up for the unit.
static Status ReplayAndSweep(PassState* state, const ReduceRuns* runs, uint32_t unit,
                             const PassOutput* output, uint64_t* empty_length, uint64_t* occurrences_stored,
                             uint64_t* occurrences) {
  Status status = SetUpPassStore(state, nullptr);
  if (!IsOk(status)) return status;
  *empty_length = UsedLength(&state->store);
  StartPassReading(state);
  uint32_t first_slot, end_slot;
  UnitSlots(runs->slot_split, unit, &first_slot, &end_slot);
  std::unique_ptr<ReplayQueue> queue(new (std::nothrow) ReplayQueue);
  if (!queue) return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
  queue->count = 0;
  queue->stored = 0;
  std::vector<uint8_t> bytes;
  for (const RunFileReader& run : runs->runs) {
    status = ReadRunSection(&run, unit, &bytes);
    if (IsOk(status)) {
      status = ReplaySection(state, run, bytes, first_slot, end_slot - first_slot, runs->counts_files,
                             queue.get());
    }
    if (!IsOk(status)) {
      state->stats.phrase_count = queue->stored;
      if (status.code == kStatusArenaFull || status.code == kStatusArenaExhausted) {
        *occurrences_stored = queue->stored;
        if (!CountUnitOccurrences(runs, unit, occurrences)) *occurrences = 0;
      }
      return status;
    }
  }
  // Every occurrence of the unit was a window of one of its slots.
  state->pass_window_count = queue->stored;
  state->stats.phrase_count = runs->windows;
  state->stats.byte_total = runs->bytes;
  state->files_read = runs->files;
  status = EndPassReading(state, OkStatus());
  if (IsOk(status)) status = ShakePassTrees(state, output, nullptr);
  return status;
}

Status ReduceUnit(const ReduceRuns* runs, const ReduceConfig* config, uint32_t unit,
                  const PassOutput* output, UnitFigures* figures) {
  if (unit >= RunUnitCount(runs->slot_split)) {
    return MakeStatus(kStatusCannotRead, nullptr, EINVAL, "a unit past the runs' units");
  }
  std::unique_ptr<PassState> state(new (std::nothrow) PassState);
  if (!state) return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
  PassConfig pass = {};
  pass.pass_index = unit / runs->slot_split;
  pass.in_file = nullptr;
  pass.store = config->store;
  pass.store.counts_files = runs->counts_files;
  pass.counted = config->counted;
  pass.ledger = nullptr;
  pass.cancel = nullptr;
  pass.range = config->range;
  if (config->tally != nullptr) {
    pass.tallies = true;
    pass.top_limit = config->tally->top_limit;
    pass.top_order = config->tally->top_order;
  }
  UnitSlots(runs->slot_split, unit, &pass.sweep_first, &pass.sweep_end);
  InitPass(state.get(), &pass);
  uint64_t empty_length = 0, occurrences_stored = 0, occurrences = 0;
  Status status = ReplayAndSweep(state.get(), runs, unit, output, &empty_length, &occurrences_stored,
                                 &occurrences);
  FillFigures(state.get(), unit, empty_length, figures);
  figures->occurrences_stored = occurrences_stored;
  figures->occurrences = occurrences;
  if (IsOk(status) && config->tally != nullptr) MergeBlockTally(config->tally, state->tally);
  Status released = ReleasePass(state.get());
  return IsOk(status) ? released : status;
}
