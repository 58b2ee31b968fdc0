// A member's reading of a wave: one pass takes the ring's entries in
// order, on a thread of its own, and does with each step what its
// ReadPassInput would do with the same bytes (see wave_reader.cpp for the
// wave as a whole).
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "engine/batch_store.h"
#include "engine/input_checks.h"
#include "engine/quillfinch_engine.h"

// How often a pass waiting for the feed looks whether it was cancelled.
constexpr std::chrono::milliseconds kCancelLook(2);
// The full closing progress event: the file was read whole.
constexpr uint64_t kWholeFile = 64;

static bool Cancelled(const PassState* state) {
  return state->config.cancel != nullptr && state->config.cancel->load(std::memory_order_relaxed);
}

// What one pass's reading of the wave works with.
struct MemberReading {
  PassState* state;
  const ReportSink* sink;
};

// Windows window_base .. window_base + count - 1 of a block's bytes (whose
// first byte is at file position block_position) with their slots: in
// window order, reports the progress lines that fall among them and
// stores those of the pass.
static Status StoreBatch(const MemberReading* reading, const uint8_t* bytes, const uint32_t* slots,
                         size_t window_base, size_t count, uint64_t block_position,
                         uint64_t file_size) {
  PassState* state = reading->state;
  const uint32_t* window_slots = slots + window_base;
  size_t matches = SelectWindowsOfPass(window_slots, count, state->config.pass_index, state->pass_windows);
  state->pass_window_count += matches;
  return StoreBatchWindows(state, reading->sink, bytes + window_base, window_slots, matches, count,
                           block_position + window_base + kCarriedBytes, file_size);
}

// A block step: its read event, then its windows batch by batch.
static Status TakeBlock(const MemberReading* reading, const WaveEntry* entry, const WaveStep* step) {
  ReportEvent event = {};
  event.kind = kReportInputRead;
  event.value = step->length;
  Report(reading->sink, event);
  size_t held = step->carried + step->length;
  if (held <= kCarriedBytes) return OkStatus();
  size_t windows = held - kCarriedBytes;
  if (Cancelled(reading->state)) return MakeStatus(kStatusCancelled, nullptr, 0, nullptr);
  const uint8_t* bytes = entry->bytes + step->byte_offset;
  const uint32_t* slots = entry->slots + step->byte_offset;
  for (size_t base = 0; base < windows; base += kHashBatch) {
    size_t count = std::min(windows - base, kHashBatch);
    Status stored = StoreBatch(reading, bytes, slots, base, count, step->block_position, step->file_size);
    if (!IsOk(stored)) return stored;
  }
  return OkStatus();
}

// The failure of the reading as this pass returns it: the name it gives
// lives in the pass's state (or is its list's), as with ReadPassInput.
static Status TakeFailure(const MemberReading* reading, const WaveEntry* entry) {
  PassState* state = reading->state;
  Status status = entry->failure;
  if (status.name == nullptr) return status;
  if (entry->failure_names_list) {
    status.name = state->config.in_file;
  } else {
    memcpy(state->parser.name, entry->failed_name, sizeof state->parser.name);
    status.name = state->parser.name;
  }
  return status;
}

// Waits for the member's next entry; null when the pass is cancelled first.
static const WaveEntry* WaitForEntry(PassWave* wave, WaveMember* member) {
  std::unique_lock<std::mutex> hold(wave->lock);
  while (wave->published <= member->next) {
    if (Cancelled(member->state)) return nullptr;
    wave->filled.wait_for(hold, kCancelLook);
  }
  return &wave->ring[member->next % kWaveRingEntries];
}

// Takes entries until the pass's reading ends, with its outcome.
static Status TakeEntries(PassWave* wave, WaveMember* member, const MemberReading* reading) {
  PassStats* stats = &reading->state->stats;
  for (;;) {
    const WaveEntry* entry = WaitForEntry(wave, member);
    if (entry == nullptr) return MakeStatus(kStatusCancelled, nullptr, 0, nullptr);
    for (uint32_t p = 0; p < entry->step_count; p++) {
      const WaveStep* step = &entry->steps[p];
      if (step->flags & kStepOpensFile) {
        ReportEvent event = {};
        event.kind = kReportInputFile;
        event.value = step->file_size;
        Report(reading->sink, event);
        stats->byte_total += step->file_size;
        reading->state->files_read++;
        BeginFileRecords(reading->state, step->file_ordinal);
      }
      if (step->flags & kStepHoldsBlock) {
        Status taken = TakeBlock(reading, entry, step);
        if (!IsOk(taken)) return taken;
      }
      if (step->flags & kStepClosesFile) {
        ReportReadingProgress(reading->state, reading->sink, kWholeFile, true);
      }
      if (step->flags & kStepFails) return TakeFailure(reading, entry);
      if (step->flags & kStepEndsList) return OkStatus();
    }
    std::lock_guard<std::mutex> hold(wave->lock);
    member->next++;
    if (wave->feed_waiting) wave->emptied.notify_all();
  }
}

Status ReadWaveMember(PassWave* wave, uint32_t member_index, const ReportSink* sink) {
  WaveMember* member = &wave->members[member_index];
  PassState* state = member->state;
  StartPassReading(state);
  MemberReading reading = {state, sink};
  Status status = EndPassReading(state, TakeEntries(wave, member, &reading));
  LeavePassWave(wave, member_index);
  return status;
}

void ReadPassWave(PassState* const* states, const ReportSink* const* sinks, uint32_t count,
                  Status* statuses) {
  std::unique_ptr<PassWave> wave(new (std::nothrow) PassWave);
  Status opened = wave ? OpenPassWave(wave.get(), states, count)
                       : MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
  if (!IsOk(opened)) {
    for (uint32_t i = 0; i < count; i++) statuses[i] = opened;
    return;
  }
  std::vector<std::thread> readers;
  readers.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    const ReportSink* sink = sinks != nullptr ? sinks[i] : nullptr;
    try {
      readers.emplace_back([&wave, statuses, i, sink] { statuses[i] = ReadWaveMember(wave.get(), i, sink); });
    } catch (const std::exception&) {
      statuses[i] = MakeStatus(kStatusAllocationDenied, nullptr, EAGAIN, nullptr);
      LeavePassWave(wave.get(), i);
    }
  }
  FeedPassWave(wave.get());
  for (std::thread& reader : readers) reader.join();
  ClosePassWave(wave.get());
}
