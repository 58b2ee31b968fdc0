// The library's C interface (include/quillfinch/quillfinch.h) over the
// engine's run: a qf_count is a RunConfig being made, then one run whose
// events become the caller's few events and whose committed passes give the
// answers (figures, the count histogram, the top blocks), merged in pass
// order as the tool merges them. A qf_status copies all its text, so that
// it outlives the count, the names and the buffers it came from. The
// reader walks a counted OutFile line by line with the checks of
// quillfinch-report.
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

#include "common/version.h"
#include "extract/block_hash.h"
#include "engine/quillfinch_run.h"
#include "output/block_tally.h"
#include "output/out_file_reader.h"

static_assert(QF_BLOCK_LENGTH == BB, "the block length is the engine's");
static_assert(QF_PASS_COUNT == kPassCount, "the pass count is the engine's");
static_assert(static_cast<int>(QF_BAD_ARGUMENT) == static_cast<int>(kFirstCallerStatusCode) &&
                  static_cast<int>(QF_ARENA_FULL) == static_cast<int>(kStatusArenaFull) &&
                  static_cast<int>(QF_INPUT_IS_OUT_FILE) == static_cast<int>(kStatusInputIsOutFile) &&
                  static_cast<int>(QF_CANNOT_CREATE) == static_cast<int>(kStatusCannotCreate) &&
                  static_cast<int>(QF_RESULT_CANNOT_WRITE) == static_cast<int>(kStatusResultCannotWrite),
              "the library's codes are the engine's, in its order, and then its own");

struct qf_status {
  qf_code code;
  int error;
  bool has_file;
  std::string file;
  std::string message;
};

namespace {

struct CodeName {
  const char* name;
  const char* says;  // what failed, in the message
};

// By qf_code.
const CodeName kCodeNames[] = {
    {"ok", "done"},
    {"cannot-open", "cannot be opened"},
    {"cannot-read", "cannot be read"},
    {"cannot-write", "cannot be written"},
    {"file-changed", "changed during the count"},
    {"allocation-denied", "needed memory allocation denied"},
    {"arena-full", "storage arena full; use a larger BufferSize, or auto"},
    {"arena-exhausted", "storage arena cannot grow further"},
    {"search-stack-full", "tree deeper than the search stack"},
    {"shaking-stack-full", "tree deeper than the shaking stack"},
    {"swap-cannot-create", "swap file cannot be created"},
    {"swap-in-use", "swap file in use by another count"},
    {"swap-cannot-read", "swap file cannot be read"},
    {"swap-cannot-write", "swap file cannot be written"},
    {"swap-cannot-map", "swap file cannot be mapped"},
    {"cancelled", "cancelled"},
    {"input-is-out-file", "is OutFile itself"},
    {"cannot-create", "cannot be created"},
    {"out-file-in-use", "OutFile in use by another count"},
    {"out-file-not-a-file", "OutFile is a FIFO or socket, not a file"},
    {"result-cannot-write", "result file cannot be written"},
    {"bad-argument", "bad argument"},
    {"bad-line", "not a line of a counted OutFile"},
};
constexpr size_t kCodeCount = sizeof kCodeNames / sizeof kCodeNames[0];
static_assert(kCodeCount == static_cast<size_t>(QF_BAD_LINE) + 1, "a name for every code");

qf_status* NewStatus(qf_code code, const char* file, int error, const char* detail) {
  qf_status* status = new (std::nothrow) qf_status;
  if (status == nullptr) return nullptr;
  status->code = code;
  status->error = error;
  status->has_file = file != nullptr;
  if (file != nullptr) status->file = file;
  if (file != nullptr) status->message = std::string(file) + ": ";
  status->message += kCodeNames[code].says;
  if (detail != nullptr) status->message += std::string(" (") + detail + ")";
  if (error != 0) status->message += std::string(": ") + strerror(error);
  return status;
}

qf_status* StatusOf(const Status& status) {
  if (IsOk(status)) return nullptr;
  return NewStatus(static_cast<qf_code>(status.code), status.name, status.error, status.detail);
}

}  // namespace

struct qf_count {
  std::string in_file;
  std::string out_file;
  char tree_method = 'Y';
  int32_t buffer_size_kb = QF_BUFFER_SIZE_AUTO;
  uint32_t threads = 1;
  uint32_t passes = UINT32_MAX;
  CountRange range = kEveryCount;
  uint32_t top = 10;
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
  std::vector<TopBlock> ranked;
};

const char* qf_version(void) { return kQuillfinchVersion; }

const char* qf_code_name(qf_code code) {
  size_t index = static_cast<size_t>(code);
  return index < kCodeCount ? kCodeNames[index].name : "unknown";
}

qf_code qf_status_code(const qf_status* status) { return status != nullptr ? status->code : QF_OK; }
const char* qf_status_file(const qf_status* status) {
  return status != nullptr && status->has_file ? status->file.c_str() : nullptr;
}
int qf_status_errno(const qf_status* status) { return status != nullptr ? status->error : 0; }
const char* qf_status_message(const qf_status* status) {
  return status != nullptr ? status->message.c_str() : kCodeNames[QF_OK].says;
}
void qf_status_free(qf_status* status) { delete status; }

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
  }
  return BadValue("no such parameter");
}

qf_status* qf_count_set_swap_folder(qf_count* count, const char* folder) {
  if (count->ran) return BadValue("a count's parameters are set before it runs");
  count->swap_folder = folder != nullptr ? folder : "";
  return nullptr;
}

void qf_count_set_events(qf_count* count, qf_event_fn on_event, void* context) {
  count->on_event = on_event;
  count->context = context;
}

static void TellCaller(qf_count* count, qf_event_kind kind, uint32_t pass_index, uint64_t value) {
  if (count->on_event == nullptr) return;
  qf_event event = {kind, pass_index + 1, value};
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
  count->windows += pass->pass_window_count;
  count->distinct += pass->stats.distinct_count;
  count->lines_written += pass->lines_written;
  count->lines_filtered += pass->lines_filtered;
  if (pass->tally != nullptr) MergeBlockTally(&count->tally, *pass->tally);
}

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
      TellCaller(count, QF_EVENT_PASS_FORGOTTEN, event.pass_index, 0);
      break;
    case kRunPassDone:
      CollectPass(count, event.figures);
      TellCaller(count, QF_EVENT_PASS_COMMITTED, event.pass_index, event.figures->stats.distinct_count);
      break;
    default:
      break;
  }
  return OkStatus();
}

struct RunFreer {
  void operator()(EngineRun* run) const { FreeRun(run); }
};

qf_status* qf_count_run(qf_count* count) {
  if (count->ran) return BadValue("a count runs once");
  count->ran = true;
  RunConfig config;
  config.in_file = count->in_file.c_str();
  config.out_file = count->out_file.c_str();
  bool swap = count->tree_method == 'Z' || count->tree_method == 'z';
  config.storage_mode = swap ? kSwapMode : kMemoryMode;
  config.self_sizing = count->buffer_size_kb == QF_BUFFER_SIZE_AUTO;
  config.buffer_size_kb = config.self_sizing ? kMinBufferSizeKb : count->buffer_size_kb;
  config.counted = count->tree_method == 'Y' || count->tree_method == 'Z';
  config.threads = count->threads;
  config.passes = count->passes;
  config.tallies = true;
  config.top_limit = count->top;
  config.range = count->range;
  config.waves = true;
  config.swap_folder = count->swap_folder.c_str();
  InitBlockTally(&count->tally, count->top);

  std::unique_ptr<EngineRun, RunFreer> run(CreateRun(&config));
  if (!run) return NewStatus(QF_ALLOCATION_DENIED, nullptr, ENOMEM, nullptr);
  Status status = OpenRunFiles(run.get(), false);
  if (IsOk(status)) status = EmptyRunOutFile(run.get());
  if (!IsOk(status)) return StatusOf(status);
  RunSink sink = {count, OnCountEvent};
  RunOutcome outcome = ExecuteRun(run.get(), &sink);
  if (!IsOk(outcome.status)) return StatusOf(outcome.status);
  status = CloseRun(run.get(), nullptr);
  if (!IsOk(status)) return StatusOf(status);
  FinishRun(run.get());
  count->rows = SpectrumRows(count->tally);
  count->ranked = RankedTopBlocks(count->tally);
  count->finished = true;
  return nullptr;
}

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
  bool inside = row < count->rows.size();
  *occurrences = inside ? count->rows[row].first : 0;
  *blocks = inside ? count->rows[row].second : 0;
}

size_t qf_count_top_blocks(const qf_count* count) { return count->ranked.size(); }

// The value of an upper-case hex digit (the reader has checked it is one).
static uint8_t HexValue(char digit) {
  constexpr uint8_t kTen = 10;
  return digit <= '9' ? static_cast<uint8_t>(digit - '0') : static_cast<uint8_t>(digit - 'A' + kTen);
}

// The block whose phrase (2 * QF_BLOCK_LENGTH hex characters) is at phrase.
static void DecodePhrase(const char* phrase, uint8_t block[QF_BLOCK_LENGTH]) {
  constexpr int kNibbleBits = 4;
  for (size_t at = 0; at < QF_BLOCK_LENGTH; at++) {
    block[at] = static_cast<uint8_t>(HexValue(phrase[2 * at]) << kNibbleBits | HexValue(phrase[2 * at + 1]));
  }
}

void qf_count_top_block(const qf_count* count, size_t rank, uint32_t* occurrences,
                        uint8_t block[QF_BLOCK_LENGTH]) {
  if (rank >= count->ranked.size()) {
    *occurrences = 0;
    memset(block, 0, QF_BLOCK_LENGTH);
    return;
  }
  *occurrences = count->ranked[rank].count;
  DecodePhrase(count->ranked[rank].phrase, block);
}

struct qf_reader {
  std::string path;
  int descriptor = -1;
  std::vector<char> block;  // bytes read and not yet taken: [taken, held)
  size_t taken = 0;
  size_t held = 0;
  bool at_end = false;
  uint64_t line = 0;        // lines taken
};

qf_status* qf_reader_open(const char* path, qf_reader** reader) {
  *reader = nullptr;
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return NewStatus(QF_CANNOT_OPEN, path, errno, nullptr);
  qf_reader* opened = new (std::nothrow) qf_reader;
  if (opened == nullptr) {
    close(descriptor);
    return NewStatus(QF_ALLOCATION_DENIED, nullptr, ENOMEM, nullptr);
  }
  opened->path = path;
  opened->descriptor = descriptor;
  opened->block.resize(kReadBlockSize + kCountedLineLength);
  *reader = opened;
  return nullptr;
}

// Reads until a whole line is held or the file ends; false on a read error
// (errno set).
static bool FillReader(qf_reader* reader) {
  while (!reader->at_end && reader->held - reader->taken < kCountedLineLength) {
    if (reader->taken > 0) {
      memmove(reader->block.data(), reader->block.data() + reader->taken, reader->held - reader->taken);
      reader->held -= reader->taken;
      reader->taken = 0;
    }
    ssize_t got = read(reader->descriptor, reader->block.data() + reader->held,
                       reader->block.size() - reader->held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) reader->at_end = true;
    reader->held += static_cast<size_t>(got);
  }
  return true;
}

static qf_status* LineFaultStatus(const qf_reader* reader, const char* bytes, size_t size) {
  LineFault fault = DescribeLineFault(bytes, size, reader->line == 0);
  std::string what = "line " + std::to_string(reader->line + 1) + ": " + fault.what;
  return NewStatus(QF_BAD_LINE, reader->path.c_str(), 0, what.c_str());
}

int qf_reader_next(qf_reader* reader, uint32_t* occurrences, uint8_t block[QF_BLOCK_LENGTH],
                   qf_status** fault) {
  *fault = nullptr;
  if (!FillReader(reader)) {
    *fault = NewStatus(QF_CANNOT_READ, reader->path.c_str(), errno, nullptr);
    return -1;
  }
  size_t left = reader->held - reader->taken;
  const char* line = reader->block.data() + reader->taken;
  if (left == 0) return 0;
  uint32_t value = 0;
  if (left < kCountedLineLength || !ParseCountedLine(line, &value)) {
    *fault = LineFaultStatus(reader, line, left < kCountedLineLength ? left : kCountedLineLength);
    return -1;
  }
  *occurrences = value;
  DecodePhrase(line + kPhraseOffset, block);
  reader->taken += kCountedLineLength;
  reader->line++;
  return 1;
}

void qf_reader_free(qf_reader* reader) {
  if (reader == nullptr) return;
  if (reader->descriptor >= 0) close(reader->descriptor);
  delete reader;
}
