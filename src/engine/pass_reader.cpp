// The reading of one pass: the list file, then every input file it names,
// each streamed in blocks through the window, the hash and the store.
//
// A block's windows are hashed all at once; the windows whose slot belongs
// to the pass are then stored in window order, each phrase formed only
// when it is stored. The slot, root and root's children of the phrases a
// few places ahead are fetched while the current one is stored, and those
// of a batch's first phrases before its first is stored. Progress
// events fall on every 262,144th phrase of the pass, as if the windows were
// formed one at a time.
//
// Every file is checked against the run's file ledger when it is opened,
// and must not be OutFile, which the passes write while others read;
// once its measured bytes are read it must hold no more: a file that
// changed between passes, or while it was read, ends the pass (the checks
// are in input_checks.cpp, shared with the reading of a wave).
#include <unistd.h>

#include <cstring>

#include "engine/input_checks.h"
#include "engine/quillfinch_engine.h"
#include "store/tree_insert.h"

// How far ahead of the phrase being stored its slot and root are fetched.
constexpr size_t kSlotLookahead = 16;
constexpr size_t kRootLookahead = 8;
constexpr size_t kChildLookahead = 4;

Status OpenPassList(PassState* state) {
  const char* name = state->config.in_file;
  Status opened = OpenInputFile(name, &state->list);
  if (!IsOk(opened)) return opened;
  opened = CheckNotOutFile(state->config.out_file, name, state->list.identity);
  if (!IsOk(opened)) return opened;
  state->list_length = static_cast<uint32_t>(state->list.size);
  return CheckFileIdentity(state->config.ledger, name, state->list.identity);
}

static bool Cancelled(const PassState* state) {
  return state->config.cancel != nullptr && state->config.cancel->load(std::memory_order_relaxed);
}

// What the routines of one pass's reading work with.
struct Reading {
  PassState* state;
  const ReportSink* sink;
};

static void ReportProgress(const Reading* reading, uint64_t done, bool closing) {
  ReportReadingProgress(reading->state, reading->sink, done, closing);
}

// Asks for the table slot, the root and the root's children of the phrases
// that are stored a few phrases after the j-th, so that each is at hand when
// its turn comes. Always inlined: out of line, a routine that only
// prefetches counts as free of effects and its call is dropped.
__attribute__((always_inline)) static inline void PrefetchAhead(const PassState* state, size_t j,
                                                                size_t matches) {
  const LeafStore* store = &state->store;
  const uint32_t* slots = state->window_slots;
  const uint32_t* selected = state->pass_windows;
  if (j + kSlotLookahead < matches) __builtin_prefetch(&store->table[slots[selected[j + kSlotLookahead]]]);
  if (j + kRootLookahead < matches) PrefetchRoot(store, slots[selected[j + kRootLookahead]]);
  if (j + kChildLookahead < matches) PrefetchRootChildren(store, slots[selected[j + kChildLookahead]]);
}

// Asks for what PrefetchAhead asks for ahead of the first phrases of a
// batch, those that no phrase before them in the batch fetches for: all
// their slots first, then their roots (whose slots are on their way by
// then), then the roots' children, so that the first phrases of a batch
// wait for one fetch per level together instead of each for its own.
// Always inlined, as PrefetchAhead is.
__attribute__((always_inline)) static inline void PrefetchLeadIn(const PassState* state,
                                                                 size_t matches) {
  const LeafStore* store = &state->store;
  const uint32_t* slots = state->window_slots;
  const uint32_t* selected = state->pass_windows;
  for (size_t j = 0; j < kSlotLookahead && j < matches; j++) {
    __builtin_prefetch(&store->table[slots[selected[j]]]);
  }
  for (size_t j = 0; j < kRootLookahead && j < matches; j++) PrefetchRoot(store, slots[selected[j]]);
  for (size_t j = 0; j < kChildLookahead && j < matches; j++) {
    PrefetchRootChildren(store, slots[selected[j]]);
  }
}

// The windows of one hashed batch, as the progress events see them: the
// phrase count before the batch and the file position of its first
// window's last byte.
struct WindowBatch {
  uint64_t first_count;
  uint64_t first_position;
  uint64_t file_size;
  uint64_t next_line;  // batch window at which the next periodic line is due
};

// Reports the periodic lines due at the windows before end, each with the
// phrase count and file position of the window that is about to be formed.
static void ReportDueLines(const Reading* reading, WindowBatch* batch, uint64_t end) {
  PassStats* stats = &reading->state->stats;
  for (; batch->next_line < end; batch->next_line += kProgressPeriod) {
    stats->phrase_count = batch->first_count + batch->next_line;
    uint64_t position = batch->first_position + batch->next_line;
    ReportProgress(reading, position * 64 / batch->file_size, false);
  }
}

// Windows window_base .. window_base + count - 1 of the input buffer: hashes
// them all, then, in window order, reports the periodic progress lines that
// fall among them and stores the phrases of the running pass.
// block_position is the file position of the input buffer's first byte.
static Status FormPhrases(const Reading* reading, size_t window_base, size_t count,
                          uint64_t block_position, uint64_t file_size) {
  PassState* state = reading->state;
  PassStats* stats = &state->stats;
  LeafStore* store = &state->store;
  const uint8_t* windows = state->input_buffer + window_base;
  size_t matches = HashAndSelectWindows(windows, count, state->config.pass_index, state->window_slots,
                                        state->pass_windows, &state->hash);
  state->pass_window_count += matches;
  WindowBatch batch;
  batch.first_count = stats->phrase_count;
  batch.first_position = block_position + window_base + kCarriedBytes;
  batch.file_size = file_size;
  batch.next_line = (kProgressPeriod - batch.first_count % kProgressPeriod) % kProgressPeriod;
  PrefetchLeadIn(state, matches);
  for (size_t j = 0; j < matches; j++) {
    PrefetchAhead(state, j, matches);
    size_t k = state->pass_windows[j];
    ReportDueLines(reading, &batch, k + 1);
    stats->phrase_count = batch.first_count + k + 1;
    FormPhraseRecord(windows + k, state->phrase_record);
    if (!StorePhrase(store, state->phrase_record, state->window_slots[k], stats)) {
      state->bytes_before_failure = stats->byte_total - file_size + batch.first_position + k + 1;
      return store->failure;
    }
  }
  ReportDueLines(reading, &batch, count);
  stats->phrase_count = batch.first_count + count;
  // A swap file reached by positioned I/O keeps its first failure.
  return store->failure;
}

// Streams the file in blocks; each block's windows, those that end in it,
// are formed with the BB - 1 bytes carried over from the block before.
static Status StreamFile(const Reading* reading, const InputFile* file, const char* name) {
  uint8_t* buffer = reading->state->input_buffer;
  size_t carried = 0;
  uint64_t block_position = 0;  // file position of buffer[0]
  uint64_t remaining = file->size;
  while (remaining > 0) {
    size_t length = remaining < kInputBlock ? static_cast<size_t>(remaining) : kInputBlock;
    Status read = ReadExactly(file->descriptor, name, file->size, buffer + carried, length);
    if (!IsOk(read)) return read;
    remaining -= length;
    ReportEvent event = {};
    event.kind = kReportInputRead;
    event.value = length;
    Report(reading->sink, event);
    size_t held = carried + length;
    if (held > kCarriedBytes) {
      size_t windows = held - kCarriedBytes;
      if (Cancelled(reading->state)) return MakeStatus(kStatusCancelled, nullptr, 0, nullptr);
      for (size_t base = 0; base < windows; base += kHashBatch) {
        size_t count = windows - base < kHashBatch ? windows - base : kHashBatch;
        Status formed = FormPhrases(reading, base, count, block_position, file->size);
        if (!IsOk(formed)) return formed;
      }
    }
    size_t keep = held < kCarriedBytes ? held : kCarriedBytes;
    memmove(buffer, buffer + held - keep, keep);
    block_position += held - keep;
    carried = keep;
  }
  return CheckAtEnd(file, name);
}

static Status ReadInputFile(const Reading* reading, const char* name) {
  PassState* state = reading->state;
  InputFile file;
  Status status = OpenInputFile(name, &file);
  if (IsOk(status)) status = CheckNotOutFile(state->config.out_file, name, file.identity);
  if (IsOk(status)) status = CheckFileIdentity(state->config.ledger, name, file.identity);
  if (!IsOk(status)) {
    CloseInputFile(&file);
    return status;
  }
  ReportEvent event = {};
  event.kind = kReportInputFile;
  event.value = file.size;
  Report(reading->sink, event);
  state->stats.byte_total += file.size;
  state->files_read++;
  if (file.size > 0) status = StreamFile(reading, &file, name);
  CloseInputFile(&file);
  if (!IsOk(status)) return status;
  ReportProgress(reading, 64, true);
  return OkStatus();
}

// Reads the list's bytes in blocks and every input file they name.
static Status ReadFileList(const Reading* reading) {
  PassState* state = reading->state;
  const char* list_name = state->config.in_file;
  ResetListParser(&state->parser);
  uint32_t remaining = state->list_length;
  while (remaining > 0) {
    size_t wanted = remaining < kListBlock ? remaining : kListBlock;
    Status read = ReadExactly(state->list.descriptor, list_name, state->list.size, state->list_block, wanted);
    if (!IsOk(read)) return read;
    for (size_t i = 0; i < wanted; i++) {
      if (!FeedListByte(&state->parser, state->list_block[i])) continue;
      Status file = ReadInputFile(reading, state->parser.name);
      if (!IsOk(file)) return file;
    }
    remaining -= static_cast<uint32_t>(wanted);
  }
  return CheckAtEnd(&state->list, list_name);
}

Status ReadPassInput(PassState* state, const ReportSink* sink) {
  state->reading_start = NowSeconds();
  state->stats.phrase_count = 0;
  state->stats.byte_total = 0;
  state->stats.distinct_count = 0;
  state->stats.attempt_count = 0;
  Reading reading = {state, sink};
  Status status = ReadFileList(&reading);
  CloseInputFile(&state->list);
  state->reading_end = NowSeconds();
  if (IsOk(status) && !RangeIsEverything(state->config.range)) {
    state->lines_in_range = KeysInRange(&state->store, state->config.range);
  }
  return status;
}

uint64_t ListedInputBytes(const char* in_file) {
  InputFile list;
  if (!IsOk(OpenInputFile(in_file, &list))) return 0;
  uint64_t total = 0;
  ListParser parser;
  ResetListParser(&parser);
  uint8_t block[4096];
  uint64_t remaining = static_cast<uint32_t>(list.size);
  while (remaining > 0) {
    ssize_t got = read(list.descriptor, block, remaining < sizeof block ? remaining : sizeof block);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      if (!FeedListByte(&parser, block[i])) continue;
      InputFile file;
      if (IsOk(OpenInputFile(parser.name, &file))) total += file.size;
      CloseInputFile(&file);
    }
    remaining -= static_cast<uint64_t>(got);
  }
  CloseInputFile(&list);
  return total;
}
