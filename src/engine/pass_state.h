// The state of one pass: its configuration and every buffer it works with.
// Nothing of a pass lives outside this struct, so each pass running at the
// same time has one of its own. It is large (about 1.7 MB): callers keep it
// on the heap.
#ifndef QUILLFINCH_ENGINE_PASS_STATE_H
#define QUILLFINCH_ENGINE_PASS_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/pass_stats.h"
#include "common/status.h"
#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "extract/input_files.h"
#include "output/block_tally.h"
#include "output/phrase_writer.h"
#include "store/leaf_store.h"

constexpr size_t kInputBlock = 131072;
constexpr size_t kCarriedBytes = BB - 1;  // a window's bytes before its last
constexpr size_t kListBlock = 65536;
constexpr uint32_t kSweepLineSlots = 16384;  // slots between two sweep lines
constexpr uint64_t kProgressPeriod = 262144;  // phrases between progress lines

struct PassConfig {
  uint32_t pass_index;   // 0 to 31
  const char* in_file;   // the list file
  StoreConfig store;
  bool counted;          // lines carry occurrence counts
  FileLedger* ledger;    // shared by the passes of a run; may be null
  const std::atomic<bool>* cancel;  // set by the caller to stop the pass; may be null
  bool tallies = false;  // every block shaken is tallied (state->tally)
  uint32_t top_limit = 0;  // top blocks the tally keeps
  CountRange range;      // the counts whose lines OutFile keeps
  WrittenFile out_file = {false, 0, 0, nullptr};  // OutFile: no input may be it
  TopOrder top_order = kTopByCount;  // what the tally ranks its top blocks by
  // The slots the sweep shakes, from sweep_first up to sweep_end: all of
  // them, or a unit's range of a reduce.
  uint32_t sweep_first = 0;
  uint32_t sweep_end = kSlotMask + 1;
};

struct PassState {
  PassConfig config;
  PassStats stats;
  LeafStore store;
  InputFile list;
  uint32_t list_length;          // the list file's size, as a 32-bit value
  ListParser parser;
  int64_t reading_start, reading_end;
  int64_t shaking_start, shaking_end;
  uint64_t bytes_before_failure;  // input bytes of the pass read when it failed
  uint64_t files_read;           // input files opened by the reading
  FileOrdinals ordinals;         // files record: the files the reading has met
  uint64_t pass_window_count;    // windows whose slot belongs to the pass
  uint64_t lines_in_range;       // filtered runs: the lines the pass will write
  uint64_t lines_written;        // after the sweep: lines kept (or counted, unformed)
  uint64_t lines_filtered;       // after the sweep: lines left out by the range
  BlockTally tally;
  HashScratch hash;
  uint32_t window_slots[kHashBatch];
  uint32_t pass_windows[kHashBatch];  // windows of the running pass
  uint8_t phrase_record[kPhraseFilesRecordSize];  // either width of key slot
  uint8_t list_block[kListBlock];
  // The last BB - 1 bytes of the previous block, then the new block.
  uint8_t input_buffer[kCarriedBytes + kInputBlock];
  uint64_t line_roots[kSweepLineSlots];  // the trees of one sweep line
  char out_buffer[kWriterBufferSize];
};

#endif
