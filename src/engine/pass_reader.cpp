// The reading of one pass: the list file, then every input file it names,
// each streamed in blocks through the window, the hash and the store.
//
// A block's windows are hashed all at once; the windows whose slot belongs
// to the pass are then stored in window order, each phrase formed only
// when it is stored (batch_store.cpp, shared with the reading of a wave).
// Progress events fall on every 262,144th phrase of the pass, as if the
// windows were formed one at a time.
//
// Every file is checked against the run's file ledger when it is opened,
// and must not be OutFile, which the passes write while others read;
// once its measured bytes are read it must hold no more: a file that
// changed between passes, or while it was read, ends the pass (the checks
// are in input_checks.cpp, shared with the reading of a wave).
#include <unistd.h>

#include <cstring>

#include "engine/batch_store.h"
#include "engine/input_checks.h"
#include "engine/quillfinch_engine.h"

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

// Windows window_base .. window_base + count - 1 of the input buffer: hashes
// them all, then, in window order, reports the periodic progress lines that
// fall among them and stores the phrases of the running pass.
// block_position is the file position of the input buffer's first byte.
static Status FormPhrases(const Reading* reading, size_t window_base, size_t count,
                          uint64_t block_position, uint64_t file_size) {
  PassState* state = reading->state;
  const uint8_t* windows = state->input_buffer + window_base;
  size_t matches = HashAndSelectWindows(windows, count, state->config.pass_index, state->window_slots,
                                        state->pass_windows, &state->hash);
  state->pass_window_count += matches;
  return StoreBatchWindows(state, reading->sink, windows, state->window_slots, matches, count,
                           block_position + window_base + kCarriedBytes, file_size);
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
  BeginFileRecords(state, TakeFileOrdinal(&state->ordinals, file.identity));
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
  StartPassReading(state);
  Reading reading = {state, sink};
  return EndPassReading(state, ReadFileList(&reading));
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
