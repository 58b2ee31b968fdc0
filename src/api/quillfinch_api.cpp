// The library's counts (include/quillfinch/quillfinch.h) over the engine's
// run: a qf_count is a RunConfig being made, then one run whose events
// become the caller's few events and whose committed passes give the
// answers (figures, the count histogram, the files histogram of a count
// with files per block, the top blocks), merged in pass order as the tool
// merges them. Statuses are api_status.cpp's, the line
// reader quillfinch_reader.cpp's.
//
// Nothing here prints, ends the process or touches the process's settings
// (signals, the allocator, thread defaults): those are the tool's.
#include "quillfinch/quillfinch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "common/version.h"
#include "extract/block_hash.h"
#include "engine/quillfinch_run.h"
#include "output/block_tally.h"
#include "output/out_file_reader.h"

// Holds the settings of one count, runs the engine once with them and keeps the answers for later
// queries. The order is create, set, qf_count_run, query, free. During the run the engine calls
// OnCountEvent, which adds committed passes to the handle through CollectPass and hands chosen
// events to the caller through TellCaller. After a successful close the merged tally is turned
// into the row and rank lists that the getters index. Calls that return a qf_status give null for
// success.
static_assert(QF_BLOCK_LENGTH == BB, "the block length is the engine's");
static_assert(QF_PASS_COUNT == kPassCount, "the pass count is the engine's");

// The flags ran and finished differ: ran is set once the settings are accepted and is not cleared
// again, finished when all steps have succeeded. A run that fails between them leaves a handle
// that can neither run again nor give figures.
struct qf_count {
  std::string in_file;
  std::string out_file;
  // One letter holds two choices: upper case writes counts, and Z or z uses swap instead of
  // memory. So 'Y' is counted in memory and 'z' is uncounted with swap.
  char tree_method = 'Y';
  int32_t buffer_size_kb = QF_BUFFER_SIZE_AUTO;
  uint32_t threads = 1;
  uint32_t passes = UINT32_MAX;
  CountRange range = kEveryCount;
  uint32_t top = 10;
  bool files_per_block = false;
  bool top_by_files = false;
  std::string swap_folder;  // empty: the working directory
  qf_event_fn on_event = nullptr;
  void* context = nullptr;
  std::mutex event_lock;  // one caller event at a time
  bool ran = false;
  bool finished = false;
  // The answers, gathered pass by pass in pass order.
  BlockTally tally;
  bool first_pass_seen = false;
  uint64_t files = 0, bytes = 0, windows = 0, distinct = 0;
  uint64_t lines_written = 0, lines_filtered = 0;
  std::vector<SpectrumRow> rows;
  std::vector<SpectrumRow> files_rows;
  std::vector<TopBlock> ranked;
};

const char* qf_version(void) { return kQuillfinchVersion; }

// Null is the answer both to a null name and to a lack of memory. The names are copied, so the
// caller's strings need not outlive the call.
qf_count* qf_count_create(const char* in_file, const char* out_file) {
  if (in_file == nullptr || out_file == nullptr) return nullptr;
  qf_count* count = new (std::nothrow) qf_count;
  if (count == nullptr) return nullptr;
  count->in_file = in_file;
  count->out_file = out_file;
  return count;
}

void qf_count_free(qf_count* count) { delete count; }

static qf_status* BadValue(const char* what) { return NewStatus(QF_BAD_ARGUMENT, nullptr, 0, what); }

// Values arrive as int64_t and are checked before the narrowing casts, so none is silently cut. A
// refused value leaves the former setting in place. Settings that depend on each other are left to
// CheckFilesSettings at the run, so they can be set in any order.
qf_status* qf_count_set(qf_count* count, qf_param param, int64_t value) {
  if (count->ran) return BadValue("a count's parameters are set before it runs");
  switch (param) {
    case QF_TREE_METHOD:
      if (value != 'Y' && value != 'y' && value != 'Z' && value != 'z') {
        return BadValue("TreeMethod is one of y, Y, z, Z");
      }
      count->tree_method = static_cast<char>(value);
      return nullptr;
    case QF_BUFFER_SIZE_KB:
      // Auto is tested apart because its 0 lies below the smallest size.
      if (value != QF_BUFFER_SIZE_AUTO && (value < kMinBufferSizeKb || value > INT32_MAX)) {
        return BadValue("BufferSize is auto (0) or 1023 to 2147483647 KB");
      }
      count->buffer_size_kb = static_cast<int32_t>(value);
      return nullptr;
    case QF_THREADS:
      if (value < 0 || value > UINT32_MAX) return BadValue("threads is 0 (all cores) or more");
      count->threads = static_cast<uint32_t>(value);
      return nullptr;
    case QF_PASSES:
      // The value is a bit set, so 5 selects bits 0 and 2. Zero would select no pass and is
      // refused.
      if (value <= 0 || value > UINT32_MAX) return BadValue("passes is a non-empty set of bits 0 to 31");
      count->passes = static_cast<uint32_t>(value);
      return nullptr;
    case QF_MIN_COUNT:
      if (value < 1 || value > kCountLimit) return BadValue("min count is 1 to 9999999");
      count->range.min_count = static_cast<uint32_t>(value);
      return nullptr;
    case QF_MAX_COUNT:
      if (value < 1 || value > kCountLimit) return BadValue("max count is 1 to 9999999");
      count->range.max_count = static_cast<uint32_t>(value);
      return nullptr;
    case QF_TOP:
      if (value < 0 || value > kMaxTopBlocks) return BadValue("top is 0 to 1000000");
      count->top = static_cast<uint32_t>(value);
      return nullptr;
    case QF_FILES_PER_BLOCK:
      if (value != 0 && value != 1) return BadValue("files per block is 0 or 1");
      count->files_per_block = value == 1;
      return nullptr;
    case QF_MIN_FILES:
      if (value < 1 || value > kCountLimit) return BadValue("min files is 1 to 9999999");
      count->range.min_files = static_cast<uint32_t>(value);
      return nullptr;
    case QF_TOP_BY:
      if (value != QF_TOP_BY_COUNT && value != QF_TOP_BY_FILES) {
        return BadValue("top by is QF_TOP_BY_COUNT (0) or QF_TOP_BY_FILES (1)");
      }
      count->top_by_files = value == QF_TOP_BY_FILES;
      return nullptr;
  }
  // Each case returns, so this is reached for a param that matches none of them. With no default
  // label, a compiler can warn when a new enumerator lacks its case.
  return BadValue("no such parameter");
}

qf_status* qf_count_set_swap_folder(qf_count* count, const char* folder) {
  if (count->ran) return BadValue("a count's parameters are set before it runs");
  // Null is stored as the empty string, since a std::string must not be built from a null pointer.
  count->swap_folder = folder != nullptr ? folder : "";
  return nullptr;
}

// Both are to be set before the run, because TellCaller reads on_event before it takes the lock. A
// null on_event turns events off.
void qf_count_set_events(qf_count* count, qf_event_fn on_event, void* context) {
  count->on_event = on_event;
  count->context = context;
}

static void TellCaller(qf_count* count, qf_event_kind kind, uint32_t pass_index, uint64_t value) {
  if (count->on_event == nullptr) return;
  // The engine numbers passes from 0 and the caller sees them from 1. The event lives on this
  // stack frame, so a callback that wants to keep it must copy it.
  qf_event event = {kind, pass_index + 1, value};
  // Held while the callback runs: a slow callback holds up the events of other passes, and one
  // that waits for another event of the same count would deadlock.
  std::lock_guard<std::mutex> hold(count->event_lock);
  count->on_event(count->context, &event);
}

// Adds a committed pass's figures and tally to the count's answers.
static void CollectPass(qf_count* count, const PassFigures* pass) {
  if (!count->first_pass_seen) {
    // Every pass reads all of the input.
    count->files = pass->files_read;
    count->bytes = pass->stats.byte_total;
    count->first_pass_seen = true;
  }
  // These are summed over the passes, unlike files and bytes. Three passes over the same 10 files
  // with 4, 5 and 6 distinct blocks give 10 files and 15 distinct blocks.
  count->windows += pass->pass_window_count;
  count->distinct += pass->stats.distinct_count;
  count->lines_written += pass->lines_written;
  count->lines_filtered += pass->lines_filtered;
  if (pass->tally != nullptr) MergeBlockTally(&count->tally, *pass->tally);
}

// The context is the qf_count that qf_count_run put in the sink. The result is Ok for all events,
// so a callback can't stop the run. CollectPass takes no lock and relies on finished passes being
// delivered one at a time.
static Status OnCountEvent(void* context, const RunEvent& event) {
  qf_count* count = static_cast<qf_count*>(context);
  switch (event.kind) {
    case kRunPassBegin:
      TellCaller(count, QF_EVENT_PASS_STARTED, event.pass_index, 0);
      break;
    case kRunPassReport:
      if (event.report->kind == kReportInputRead) {
        TellCaller(count, QF_EVENT_INPUT_READ, event.pass_index, event.report->value);
      }
      break;
    case kRunPassForget:
      // Nothing is taken back from the answers here, since a pass adds to them at kRunPassDone and
      // not before.
      TellCaller(count, QF_EVENT_PASS_FORGOTTEN, event.pass_index, 0);
      break;
    case kRunPassDone:
      CollectPass(count, event.figures);
      // The value is this pass's own distinct count, not the running sum.
      TellCaller(count, QF_EVENT_PASS_COMMITTED, event.pass_index, event.figures->stats.distinct_count);
      break;
    default:
      break;
  }
  return OkStatus();
}

// Lets the unique_ptr in qf_count_run release the run through FreeRun on all its return paths,
// early failures included.
struct RunFreer {
  void operator()(EngineRun* run) const { FreeRun(run); }
};

// The refusal of settings that do not go together, or null.
static qf_status* CheckFilesSettings(const qf_count* count) {
  bool counted = count->tree_method == 'Y' || count->tree_method == 'Z';
  if (count->files_per_block && !counted) {
    return BadValue("files per block needs TreeMethod Y or Z: its lines hold the count beside the files");
  }
  // A min_files of 1 passes without files per block, as it filters nothing; 2 or more needs the
  // files to be counted.
  if (!count->files_per_block && count->range.min_files > 1) {
    return BadValue("min files needs files per block");
  }
  if (!count->files_per_block && count->top_by_files) {
    return BadValue("top by files needs files per block");
  }
  return nullptr;
}

qf_status* qf_count_run(qf_count* count) {
  if (count->ran) return BadValue("a count runs once");
  // Checked before ran is set, so a caller can correct refused settings and call again.
  if (qf_status* refused = CheckFilesSettings(count)) return refused;
  count->ran = true;
  RunConfig config;
  // The config borrows the handle's strings. They hold still during the run because ran is already
  // set and qf_count_set_swap_folder then refuses changes.
  config.in_file = count->in_file.c_str();
  config.out_file = count->out_file.c_str();
  bool swap = count->tree_method == 'Z' || count->tree_method == 'z';
  config.storage_mode = swap ? kSwapMode : kMemoryMode;
  config.self_sizing = count->buffer_size_kb == QF_BUFFER_SIZE_AUTO;
  // In auto mode the engine gets the smallest size along with self_sizing, so the 0 that stands
  // for auto is not passed on as a size.
  config.buffer_size_kb = config.self_sizing ? kMinBufferSizeKb : count->buffer_size_kb;
  config.counted = count->tree_method == 'Y' || count->tree_method == 'Z';
  config.counts_files = count->files_per_block;
  config.top_order = count->top_by_files ? kTopByFiles : kTopByCount;
  config.threads = count->threads;
  config.passes = count->passes;
  config.tallies = true;
  config.top_limit = count->top;
  config.range = count->range;
  config.waves = true;
  config.swap_folder = count->swap_folder.c_str();
  // Must come before ExecuteRun, as passes are merged into this tally while the run goes on. It
  // takes the same limit, files setting and order as the config, so that the pass tallies and the
  // merged one agree.
  InitBlockTally(&count->tally, count->top, config.counts_files, config.top_order);

  std::unique_ptr<EngineRun, RunFreer> run(CreateRun(&config));
  if (!run) return NewStatus(QF_ALLOCATION_DENIED, nullptr, ENOMEM, nullptr);
  Status status = OpenRunFiles(run.get(), false);
  // Emptied after the files have opened, so a failed open returns before this step.
  if (IsOk(status)) status = EmptyRunOutFile(run.get());
  if (!IsOk(status)) return StatusOf(status);
  RunSink sink = {count, OnCountEvent};
  RunOutcome outcome = ExecuteRun(run.get(), &sink);
  if (!IsOk(outcome.status)) return StatusOf(outcome.status);
  // Closing can fail too; the count then stays unfinished and its figures read as 0.
  status = CloseRun(run.get(), nullptr);
  if (!IsOk(status)) return StatusOf(status);
  FinishRun(run.get());
  count->rows = SpectrumRows(count->tally);
  count->files_rows = FilesSpectrumRows(count->tally);
  count->ranked = RankedTopBlocks(count->tally);
  count->finished = true;
  return nullptr;
}

// A 0 can mean an unfinished count or an unknown figure as well as a true zero, so the status of
// qf_count_run should be checked first. Singletons and saturated blocks are worked out from the
// tally at each call.
uint64_t qf_count_figure(const qf_count* count, qf_figure figure) {
  if (!count->finished) return 0;
  switch (figure) {
    case QF_FILES: return count->files;
    case QF_BYTES: return count->bytes;
    case QF_WINDOWS: return count->windows;
    case QF_DISTINCT: return count->distinct;
    case QF_SINGLETONS: return SingletonBlocks(count->tally);
    case QF_SATURATED: return SaturatedBlocks(count->tally);
    case QF_LINES_WRITTEN: return count->lines_written;
    case QF_LINES_FILTERED: return count->lines_filtered;
  }
  return 0;
}

size_t qf_count_histogram_rows(const qf_count* count) { return count->rows.size(); }

void qf_count_histogram_row(const qf_count* count, size_t row, uint32_t* occurrences, uint64_t* blocks) {
  // A row past the end gives 0 and 0 instead of reading outside the vector. A row of 2 and 3 says
  // that three blocks occurred twice each.
  bool inside = row < count->rows.size();
  *occurrences = inside ? count->rows[row].first : 0;
  *blocks = inside ? count->rows[row].second : 0;
}

size_t qf_count_top_blocks(const qf_count* count) { return count->ranked.size(); }

void qf_count_top_block(const qf_count* count, size_t rank, uint32_t* occurrences,
                        uint8_t block[QF_BLOCK_LENGTH]) {
  // Ranks start at 0. Past the last one the caller's block is cleared, so it doesn't keep bytes
  // from an earlier call.
  if (rank >= count->ranked.size()) {
    *occurrences = 0;
    memset(block, 0, QF_BLOCK_LENGTH);
    return;
  }
  *occurrences = count->ranked[rank].count;
  // Two hex characters make one byte, so the caller's array needs QF_BLOCK_LENGTH bytes, half the
  // phrase's length.
  DecodePhrase(count->ranked[rank].phrase, block);
}

uint32_t qf_count_top_block_files(const qf_count* count, size_t rank) {
  return rank < count->ranked.size() ? count->ranked[rank].files : 0;
}

size_t qf_count_files_histogram_rows(const qf_count* count) { return count->files_rows.size(); }

void qf_count_files_histogram_row(const qf_count* count, size_t row, uint32_t* files,
                                  uint64_t* blocks) {
  // Here the first number is how many files and the second how many blocks: 3 and 7 means seven
  // blocks that are each found in three files.
  bool inside = row < count->files_rows.size();
  *files = inside ? count->files_rows[row].first : 0;
  *blocks = inside ? count->files_rows[row].second : 0;
}
