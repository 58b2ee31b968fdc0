// The tool's run (include/quillfinch/quillfinch_run.h) over the engine's:
// a qf_run is an EngineRun with its config, every call is the engine's call
// of the same name, and a qf_run_sink hears each engine event the moment
// the engine tells it, on the thread that tells it, translated field by
// field into the header's plain structs (and its answer back into a
// Status). So a run through this bridge is the engine's run: the same
// events, in the same order, from the same threads.
//
// The header's fixed numbers and enumerations are checked here against the
// engine's own, so that each fact keeps one source.
#define QF_STATIC_LINKING_ONLY 1
#include "quillfinch/quillfinch_run.h"
#include "api/run_bridge.h"

#include <chrono>
#include <new>

#include "engine/quillfinch_run.h"
#include "extract/block_hash.h"
#include "store/hash_table.h"
#include "store/leaf_format.h"
#include "store/memory_arena.h"
#include "store/swap_file.h"

namespace {

// True when the texts a and b are the same, at compile time.
constexpr bool SameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}

// True when the enumerators a and b of two enumerations have one value.
template <typename A, typename B>
constexpr bool SameValue(A a, B b) {
  return static_cast<long long>(a) == static_cast<long long>(b);
}

}  // namespace

static_assert(QF_SLOTS_PER_PASS == kSlotsPerPass, "slots per pass are the engine's");
static_assert(QF_HASH_TABLE_SLOTS == kHashTableSlots && QF_HASH_TABLE_BYTES == kHashTableBytes,
              "the hash table is the engine's");
static_assert(QF_COUNT_LIMIT == kCountLimit, "the count limit is the engine's");
static_assert(QF_MIN_BUFFER_SIZE_KB == kMinBufferSizeKb, "the least BufferSize is the engine's");
static_assert(QF_MAX_BUFFER_SIZE_KB == INT32_MAX, "BufferSize is the engine's int32_t");
static_assert(QF_MAX_TOP_BLOCKS == kMaxTopBlocks, "the most top blocks are the engine's");
static_assert(SameText(QF_SWAP_FILE_NAME, kSwapFileName), "the swap file's name is the engine's");
static_assert(QF_ALL_PASSES == (UINT64_C(1) << kPassCount) - 1, "every pass is a bit of the pass mask");
static_assert(QF_EVERY_PASS_COMMITTED == kEveryPassCommitted, "the ended run's pass is the engine's");
static_assert(static_cast<int>(QF_FIRST_CALLER_CODE) >= static_cast<int>(kFirstCallerStatusCode),
              "callers' codes are past the engine's (api_status.cpp checks the engine's codes)");
static_assert(SameValue(QF_MEMORY_MODE, kMemoryMode) && SameValue(QF_SWAP_MODE, kSwapMode),
              "storage modes are the engine's");
static_assert(SameValue(QF_REPORT_HASH_ALLOCATING, kReportHashAllocating) &&
                  SameValue(QF_REPORT_MEMORY_ALLOCATING, kReportMemoryAllocating) &&
                  SameValue(QF_REPORT_SWAP_ALLOCATING, kReportSwapAllocating) &&
                  SameValue(QF_REPORT_ALLOCATED, kReportAllocated) &&
                  SameValue(QF_REPORT_INPUT_FILE, kReportInputFile) &&
                  SameValue(QF_REPORT_PROGRESS, kReportProgress) && SameValue(QF_REPORT_SWEEP, kReportSweep) &&
                  SameValue(QF_REPORT_INPUT_READ, kReportInputRead),
              "report kinds are the engine's");
static_assert(SameValue(QF_RUN_PASS_BEGIN, kRunPassBegin) && SameValue(QF_RUN_LIST_MEASURED, kRunListMeasured) &&
                  SameValue(QF_RUN_PASS_ADMIT, kRunPassAdmit) && SameValue(QF_RUN_PASS_REPORT, kRunPassReport) &&
                  SameValue(QF_RUN_STORE_READY, kRunStoreReady) &&
                  SameValue(QF_RUN_READING_DONE, kRunReadingDone) &&
                  SameValue(QF_RUN_SHAKING_DONE, kRunShakingDone) &&
                  SameValue(QF_RUN_PASS_FORGET, kRunPassForget) && SameValue(QF_RUN_PASS_LIVE, kRunPassLive) &&
                  SameValue(QF_RUN_PASS_COMMIT, kRunPassCommit) && SameValue(QF_RUN_PASS_DONE, kRunPassDone) &&
                  SameValue(QF_RUN_PASS_FAILED, kRunPassFailed) &&
                  SameValue(QF_RUN_PASS_DROPPED, kRunPassDropped) &&
                  SameValue(QF_RUN_FEWER_PASSES, kRunFewerPasses) && SameValue(QF_RUN_CLOSING, kRunClosing),
              "run event kinds are the engine's");
static_assert(SameValue(QF_FEWER_FOR_MEMORY, kFewerForMemory) &&
                  SameValue(QF_FEWER_FOR_ADDRESS_SPACE, kFewerForAddressSpace) &&
                  SameValue(QF_FEWER_FOR_THREADS, kFewerForThreads),
              "the fewer-passes reasons are the engine's");

struct qf_run {
  RunConfig config;
  EngineRun* engine;
};

qf_run_status StatusOut(const Status& status) {
  return qf_run_status{static_cast<int>(status.code), status.name, status.error, status.detail};
}

// The engine's status of the header's; codes pass unchanged.
static Status StatusIn(const qf_run_status& status) {
  return Status{static_cast<StatusCode>(status.code), status.name, status.error, status.detail};
}

static qf_report_event ReportOut(const ReportEvent& report) {
  return qf_report_event{static_cast<qf_report_kind>(report.kind), report.value, report.rate,
                         report.phrase_count, report.distinct_count, report.done, report.closing ? 1 : 0};
}

static qf_pass_figures FiguresOut(const PassFigures& figures) {
  const PassStats& stats = figures.stats;
  qf_pass_figures out;
  out.pass_index = figures.pass_index;
  out.stats = qf_pass_stats{stats.phrase_count,  stats.byte_total,   stats.distinct_count,
                            stats.attempt_count, stats.tree_count,   stats.leaf_count,
                            stats.highest_stack_depth, stats.shake_count};
  out.reading_seconds = figures.reading_seconds;
  out.shaking_seconds = figures.shaking_seconds;
  out.buffer_size_kb = figures.buffer_size_kb;
  out.arena_size = figures.arena_size;
  out.used_length = figures.used_length;
  out.bytes_before_failure = figures.bytes_before_failure;
  out.input_bytes = figures.input_bytes;
  out.files_read = figures.files_read;
  out.pass_window_count = figures.pass_window_count;
  out.lines_written = figures.lines_written;
  out.lines_filtered = figures.lines_filtered;
  // The opaque handle is the engine's tally itself (see run_answers_api.cpp).
  out.tally = reinterpret_cast<const qf_pass_tally*>(figures.tally);
  return out;
}

// The engine's sink of a qf_run_sink: each event translated and handed on
// at once; what the caller's say answers goes back to the engine.
static Status BridgeEvent(void* context, const RunEvent& event) {
  const qf_run_sink* sink = static_cast<const qf_run_sink*>(context);
  qf_report_event report{};
  qf_pass_figures figures{};
  qf_run_event out{};
  out.kind = static_cast<qf_run_event_kind>(event.kind);
  out.order = event.order;
  out.pass_index = event.pass_index;
  out.value = event.value;
  if (event.report != nullptr) {
    report = ReportOut(*event.report);
    out.report = &report;
  }
  if (event.figures != nullptr) {
    figures = FiguresOut(*event.figures);
    out.figures = &figures;
  }
  out.status = StatusOut(event.status);
  out.asked = event.asked;
  out.reason = static_cast<qf_fewer_reason>(event.reason);
  out.arena_kb = event.arena_kb;
  out.megabytes = event.megabytes;
  out.detail = event.detail;
  return StatusIn(sink->say(sink->context, &out));
}

// The engine's sink of sink (null for none), valid while sink is.
static RunSink BridgeOf(const qf_run_sink* sink) {
  return RunSink{const_cast<qf_run_sink*>(sink), BridgeEvent};
}

qf_run* qf_run_create(const qf_run_config* config) {
  qf_run* run = new (std::nothrow) qf_run;
  if (run == nullptr) return nullptr;
  RunConfig& engine = run->config;
  engine.in_file = config->in_file;
  engine.out_file = config->out_file;
  engine.storage_mode = static_cast<StorageMode>(config->storage_mode);
  engine.buffer_size_kb = config->buffer_size_kb;
  engine.self_sizing = config->self_sizing != 0;
  engine.counted = config->counted != 0;
  engine.counts_files = config->files_per_block != 0;
  engine.threads = config->threads;
  engine.passes = config->passes;
  engine.tallies = config->tallies != 0;
  engine.top_limit = config->top_limit;
  engine.top_order = config->top_by_files != 0 ? kTopByFiles : kTopByCount;
  engine.range = CountRange{config->range.min_count, config->range.max_count,
                            config->range.min_files > 1 ? config->range.min_files : 1};
  engine.waves = config->waves != 0;
  engine.swap_folder = config->swap_folder;
  run->engine = CreateRun(&run->config);
  if (run->engine == nullptr) {
    delete run;
    return nullptr;
  }
  return run;
}

void qf_run_free(qf_run* run) {
  if (run == nullptr) return;
  FreeRun(run->engine);
  delete run;
}

uint32_t qf_run_pass_count(const qf_run* run) { return RunPassCount(run->engine); }

uint64_t qf_run_input_bytes(const qf_run* run) { return RunInputBytes(run->engine); }

qf_run_status qf_run_open_files(qf_run* run, int probe_only) {
  return StatusOut(OpenRunFiles(run->engine, probe_only != 0));
}

qf_run_status qf_run_empty_out_file(qf_run* run) { return StatusOut(EmptyRunOutFile(run->engine)); }

void qf_run_prepare_threads(qf_run* run) { PrepareRunThreads(run->engine); }

qf_run_outcome qf_run_execute(qf_run* run, const qf_run_sink* sink) {
  RunSink bridge = BridgeOf(sink);
  RunOutcome outcome = ExecuteRun(run->engine, sink != nullptr ? &bridge : nullptr);
  return qf_run_outcome{StatusOut(outcome.status), outcome.pass_failed ? 1 : 0, outcome.distinct_count,
                        outcome.arena_kb, outcome.last_phrase_count};
}

qf_run_status qf_run_close(qf_run* run, const qf_run_sink* sink) {
  RunSink bridge = BridgeOf(sink);
  return StatusOut(CloseRun(run->engine, sink != nullptr ? &bridge : nullptr));
}

void qf_run_finish(qf_run* run) { FinishRun(run->engine); }

uint32_t qf_run_current_pass(const qf_run* run) { return RunCurrentPass(run->engine); }

const char* qf_run_out_file_name(const qf_run* run) { return RunOutFileName(run->engine); }

int qf_run_uses_swap_file(const qf_run* run) { return RunUsesSwapFile(run->engine) ? 1 : 0; }

int qf_run_hold_out_file(qf_run* run, uint32_t wait_ms) {
  return HoldRunOutFile(run->engine, std::chrono::milliseconds(wait_ms)) ? 1 : 0;
}

void qf_run_cut_back_out_file(qf_run* run) { CutBackRunOutFile(run->engine); }

void qf_run_remove_swap_file(qf_run* run, uint32_t wait_ms) {
  RemoveRunSwapFile(run->engine, std::chrono::milliseconds(wait_ms));
}
