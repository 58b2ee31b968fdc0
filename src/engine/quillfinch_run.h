// A run: the passes of one count over the same inputs, as one unit. It
// takes OutFile and the swap file, sizes how many passes run at once from
// the memory and the address space there are, runs them (one at a time on
// the calling thread, or side by side in waves that read the input once),
// gives each pass its range of OutFile in pass order, checks every input
// against the ledger of the run, commits the passes in pass order and,
// when one fails, cuts OutFile back to the passes before it.
//
// The run prints nothing and ends no process. It tells its caller what
// happens through a RunSink, one event at a time, each naming its pass by
// its place in the run's pass order; events of different passes may come
// from different threads at once, those of one pass come in its order. A
// caller that reports the passes as if they had run one after the other
// holds a pass's events until the run makes that pass live.
//
// Typical use:
//   EngineRun* run = CreateRun(&config);
//   OpenRunFiles(run, false); EmptyRunOutFile(run);
//   RunOutcome outcome = ExecuteRun(run, &sink);
//   CloseRun(run, &sink); FreeRun(run);
#ifndef QUILLFINCH_ENGINE_QUILLFINCH_RUN_H
#define QUILLFINCH_ENGINE_QUILLFINCH_RUN_H

#include <chrono>
#include <cstdint>

#include "common/pass_stats.h"
#include "common/report_sink.h"
#include "common/status.h"
#include "output/block_tally.h"
#include "store/leaf_store.h"

struct RunConfig {
  const char* in_file;       // the list file
  const char* out_file;      // OutFile
  StorageMode storage_mode;  // memory or swap file
  int32_t buffer_size_kb;    // the arena's size in KB (its first step when self-sizing)
  bool self_sizing;          // the arena grows as the pass needs
  bool counted;              // lines carry occurrence counts
  bool counts_files = false;  // the files record: each block's files are counted
  uint32_t threads;          // passes at once asked for; 0: one per online core
  uint32_t passes;           // bit p: pass index p runs
  bool tallies;              // every block is tallied (PassFigures' tally)
  uint32_t top_limit;        // top blocks a tally keeps
  TopOrder top_order = kTopByCount;  // what a tally ranks its top blocks by
  CountRange range;          // the counts whose lines OutFile keeps
  bool waves;                // passes at once read the input together
  const char* swap_folder = nullptr;  // where the swap file goes; null: the working directory
};

// What a pass has done so far, as its events and its failure tell it.
struct PassFigures {
  uint32_t pass_index;            // 0 to 31
  PassStats stats;
  int64_t reading_seconds;        // once read
  int64_t shaking_seconds;        // once shaken
  int32_t buffer_size_kb;         // its arena's BufferSize
  uint64_t arena_size;            // its arena's bytes
  uint64_t used_length;           // of its arena
  uint64_t bytes_before_failure;  // input bytes read when it failed
  uint64_t input_bytes;           // a failure's: the bytes a pass reads, or 0
  uint64_t files_read;            // input files opened
  uint64_t pass_window_count;     // windows whose slot belongs to the pass
  uint64_t lines_written;         // lines kept (or counted, unformed)
  uint64_t lines_filtered;        // lines left out by the range
  const BlockTally* tally;        // its tally, while the event lasts; or null
};

enum RunEventKind {
  kRunPassBegin,     // the pass starts (or starts again)
  kRunListMeasured,  // value: the list file's length
  kRunPassAdmit,     // the caller's say before the store is set up: a status
                     // other than Ok ends the pass with it
  kRunPassReport,    // report: an event of the pass's engine steps
  kRunStoreReady,    // the store is set up; reading starts
  kRunReadingDone,   // figures: the reading's
  kRunShakingDone,   // figures: the shaking's; the pass is through
  kRunPassForget,    // the pass gives its memory back: all it said is void
  kRunPassLive,      // every pass before it is committed
  kRunPassCommit,    // under OutFile's write lock, in pass order: a status
                     // other than Ok leaves the pass uncommitted and fails it
  kRunPassDone,      // committed; figures (with its tally)
  kRunPassFailed,    // the first pass that failed: status and figures; the run ends
  kRunPassDropped,   // a pass that ran ahead of the failed one: its text goes
  kRunFewerPasses,   // value: passes at once; asked; why (below)
  kRunClosing,       // OutFile is closed, under its write lock: the caller's
                     // files of the run may be put in place; a status other
                     // than Ok fails the run
};

// Why fewer passes run at once than asked.
enum FewerPassesReason {
  kFewerForMemory,        // arenas of buffer_size_kb do not fit in megabytes of memory
  kFewerForAddressSpace,  // likewise, in the address space left
  kFewerForThreads,       // no more threads can be started (detail)
};

struct RunEvent {
  RunEventKind kind;
  uint32_t order;                 // the pass's place in the run's pass order
  uint32_t pass_index;
  uint64_t value;
  const ReportEvent* report;      // kRunPassReport
  const PassFigures* figures;     // reading, shaking, done, failed
  Status status;                  // failed
  // kRunFewerPasses:
  uint64_t asked;
  FewerPassesReason reason;
  int32_t arena_kb;
  uint64_t megabytes;
  const char* detail;
};

struct RunSink {
  void* context;
  Status (*event)(void* context, const RunEvent& event);  // Ok, or a refusal
};

// The pass the run is in once every pass is committed.
constexpr uint32_t kEveryPassCommitted = UINT32_MAX;

struct EngineRun;

// A run of config (whose names must outlive it); null without memory.
EngineRun* CreateRun(const RunConfig* config);
void FreeRun(EngineRun* run);

// The passes the run has, in pass order.
uint32_t RunPassCount(const EngineRun* run);
// The sum of the sizes of the input files the list names.
uint64_t RunInputBytes(const EngineRun* run);

// Takes the swap file's lock (swap mode), then opens and locks OutFile
// without changing it. With probe_only, OutFile is only opened, to learn
// whether it can be, and given up again (a run whose passes are refused).
// Otherwise an input that is OutFile is refused (kStatusInputIsOutFile,
// naming the list's name for it). On failure OutFile is as it was.
Status OpenRunFiles(EngineRun* run, bool probe_only);
// Empties OutFile.
Status EmptyRunOutFile(EngineRun* run);

// Under an address-space limit every thread's mappings count: threads get
// small stacks and share one allocator arena. Call before the process
// starts any thread.
void PrepareRunThreads(EngineRun* run);

struct RunOutcome {
  Status status;              // Ok, or the failure the run ended with
  bool pass_failed;           // a pass failed (told by kRunPassFailed)
  uint64_t distinct_count;    // over the passes committed
  uint64_t arena_kb;          // the arena needs of the passes, summed
  uint64_t last_phrase_count; // the last pass's
};

// Runs the passes and commits them in pass order, telling sink. On a
// failure the passes ahead are stopped and OutFile is cut back to the
// passes committed.
RunOutcome ExecuteRun(EngineRun* run, const RunSink* sink);

// Closes OutFile and tells sink (kRunClosing), under OutFile's write lock.
Status CloseRun(EngineRun* run, const RunSink* sink);
// Gives up the swap file's lock.
void FinishRun(EngineRun* run);

// For an ending from outside the run's flow (an interrupt), from any thread:
// the pass the run is in (its index, or kEveryPassCommitted);
uint32_t RunCurrentPass(const EngineRun* run);
const char* RunOutFileName(const EngineRun* run);
bool RunUsesSwapFile(const EngineRun* run);
// takes OutFile's write lock for good, waiting no longer than wait for the
// writer that holds it; true when taken;
bool HoldRunOutFile(EngineRun* run, std::chrono::steady_clock::duration wait);
// cuts OutFile back to the committed passes (async-signal-safe);
void CutBackRunOutFile(EngineRun* run);
// removes the swap file, and keeps any pass from making it again, waiting
// no longer than wait for a pass that is opening it.
void RemoveRunSwapFile(EngineRun* run, std::chrono::steady_clock::duration wait);

#endif
