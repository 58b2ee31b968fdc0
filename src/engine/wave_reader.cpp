// The reading of a wave: up to 32 passes that read the input together. This
// file holds the wave and its feed; a member's reading is wave_member.cpp.
//
// One routine, the feed, does what every pass's ReadPassInput would do
// again and again: it reads the list, opens and checks every file it names
// (not OutFile, the ledger's identity, at its end as measured), reads it
// in blocks of kInputBlock bytes with the BB - 1 bytes carried over from
// the block before, and hashes every window. What it met goes into the
// entries of a ring, as steps in input order: a file's opening, each block
// read (its bytes and the slots of its windows), a file's end, a failure,
// the end of the list. The blocks of small files share an entry, so that
// the passes wait for each other once per entry, not once per file.
//
// Each pass of the wave runs its own routine, a member's reading, on a
// thread of its own: it takes the entries in order and, step by step,
// reports the events its ReadPassInput would report, picks the windows of
// its slots out of each block in batches of kHashBatch and stores them in
// window order, with the progress events among them where they fall; so
// its store is built in the same order and its events and figures are the
// same. A failure of its own store ends it alone; a step that fails ends
// every pass that reaches it.
//
// The ring has kWaveRingEntries entries; an entry is filled again once
// every pass that is still reading has taken its last look at it, so the
// feed waits for the slowest pass and no pass waits for one that has
// ended, been cancelled or left. A pass that waits for the feed looks at
// its cancel every kCancelLook. Memory: each entry holds kWaveEntryBytes
// bytes of input and as many slots of 4 bytes, with its steps (about
// 670 KB); the ring takes about 2.7 MB.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "engine/batch_store.h"
#include "engine/input_checks.h"
#include "engine/quillfinch_engine.h"

Status OpenPassWave(PassWave* wave, PassState* const* states, uint32_t count) {
  wave->ring = nullptr;
  wave->count = 0;
  wave->list.descriptor = -1;
  if (count == 0 || count > kMaxWavePasses) {
    return MakeStatus(kStatusAllocationDenied, nullptr, EINVAL, "a wave takes 1 to 32 passes");
  }
  wave->ring = new (std::nothrow) WaveEntry[kWaveRingEntries];
  if (wave->ring == nullptr) return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
  wave->count = count;
  for (uint32_t i = 0; i < count; i++) wave->members[i] = WaveMember{states[i], 0, true};
  PassState* first = states[0];
  wave->list = first->list;
  first->list.descriptor = -1;
  wave->list_length = first->list_length;
  wave->list_name = first->config.in_file;
  wave->out_file = first->config.out_file;
  wave->ledger = first->config.ledger;
  wave->published = 0;
  wave->feed_waiting = false;
  return OkStatus();
}

void ClosePassWave(PassWave* wave) {
  CloseInputFile(&wave->list);
  delete[] wave->ring;
  wave->ring = nullptr;
}

void LeavePassWave(PassWave* wave, uint32_t member) {
  std::lock_guard<std::mutex> hold(wave->lock);
  wave->members[member].active = false;
  wave->emptied.notify_all();
}

// ---- The feed ----

// What the feed works with: the entry it fills, or null once no pass is
// left to fill it for.
struct Feed {
  PassWave* wave;
  WaveEntry* entry;
};

// Waits until the next entry may be filled: every pass still reading has
// done with what it held before. Null when none is left.
static WaveEntry* TakeEntry(PassWave* wave) {
  std::unique_lock<std::mutex> hold(wave->lock);
  uint64_t next = wave->published;
  for (;;) {
    bool any = false, free = true;
    for (uint32_t i = 0; i < wave->count; i++) {
      const WaveMember& member = wave->members[i];
      if (!member.active) continue;
      any = true;
      if (member.next + kWaveRingEntries <= next) free = false;
    }
    if (!any) return nullptr;
    if (free) break;
    wave->feed_waiting = true;
    wave->emptied.wait(hold);
    wave->feed_waiting = false;
  }
  WaveEntry* entry = &wave->ring[next % kWaveRingEntries];
  hold.unlock();
  entry->step_count = 0;
  entry->bytes_used = 0;
  entry->failure = OkStatus();
  entry->failure_names_list = false;
  entry->failed_name[0] = '\0';
  return entry;
}

static void PublishEntry(PassWave* wave) {
  {
    std::lock_guard<std::mutex> hold(wave->lock);
    wave->published++;
  }
  wave->filled.notify_all();
}

// A new step of bytes input bytes at the end of the feed's entry, in a new
// entry when this one has no room left. Null when no pass is left.
static WaveStep* AddStep(Feed* feed, size_t bytes) {
  WaveEntry* entry = feed->entry;
  if (entry == nullptr) return nullptr;
  if (entry->step_count == kWaveEntrySteps || entry->bytes_used + bytes > kWaveEntryBytes) {
    PublishEntry(feed->wave);
    entry = feed->entry = TakeEntry(feed->wave);
    if (entry == nullptr) return nullptr;
  }
  WaveStep* step = &entry->steps[entry->step_count++];
  memset(step, 0, sizeof *step);
  step->byte_offset = entry->bytes_used;
  entry->bytes_used += static_cast<uint32_t>(bytes);
  return step;
}

// Ends the feed with a failure that every pass still reading meets.
static void FailFeed(Feed* feed, Status status, bool names_list) {
  WaveStep* step = AddStep(feed, 0);
  if (step == nullptr) return;
  step->flags = kStepFails;
  WaveEntry* entry = feed->entry;
  entry->failure = status;
  entry->failure_names_list = names_list;
  if (status.name != nullptr) {
    strncpy(entry->failed_name, status.name, kMaxNameLength);
    entry->failed_name[kMaxNameLength] = '\0';
  }
  PublishEntry(feed->wave);
}

// The slots of the windows of a step's bytes, in batches of kHashBatch.
static void HashStep(PassWave* wave, WaveEntry* entry, const WaveStep* step) {
  size_t held = step->carried + step->length;
  if (held <= kCarriedBytes) return;
  size_t windows = held - kCarriedBytes;
  const uint8_t* bytes = entry->bytes + step->byte_offset;
  uint32_t* slots = entry->slots + step->byte_offset;
  for (size_t base = 0; base < windows; base += kHashBatch) {
    size_t count = std::min(windows - base, kHashBatch);
    // No window belongs to pass kPassCount: only the slots are wanted.
    HashAndSelectWindows(bytes + base, count, kPassCount, slots + base, wave->unselected, &wave->hash);
  }
}

// Streams the file into the ring, block by block. False when the feed is
// over: the file failed (its failure is published) or no pass is left.
static bool FeedBlocks(Feed* feed, const InputFile* file, const char* name) {
  size_t carried = 0;
  const uint8_t* carried_from = nullptr;
  uint64_t block_position = 0;
  uint64_t remaining = file->size;
  while (remaining > 0) {
    size_t length = remaining < kInputBlock ? static_cast<size_t>(remaining) : kInputBlock;
    WaveStep* step = AddStep(feed, carried + length);
    if (step == nullptr) return false;
    uint8_t* bytes = feed->entry->bytes + step->byte_offset;
    if (carried > 0) memmove(bytes, carried_from, carried);
    Status read = ReadExactly(file->descriptor, name, file->size, bytes + carried, length);
    if (!IsOk(read)) {
      FailFeed(feed, read, false);
      return false;
    }
    remaining -= length;
    step->flags = kStepHoldsBlock;
    step->carried = static_cast<uint32_t>(carried);
    step->length = static_cast<uint32_t>(length);
    step->file_size = file->size;
    step->block_position = block_position;
    HashStep(feed->wave, feed->entry, step);
    size_t held = carried + length;
    size_t keep = held < kCarriedBytes ? held : kCarriedBytes;
    carried_from = bytes + held - keep;
    block_position += held - keep;
    carried = keep;
  }
  Status end = CheckAtEnd(file, name);
  if (!IsOk(end)) {
    FailFeed(feed, end, false);
    return false;
  }
  return true;
}

// One input file, as ReadInputFile meets it. False when the feed is over.
static bool FeedFile(Feed* feed, const char* name) {
  PassWave* wave = feed->wave;
  InputFile file;
  Status status = OpenInputFile(name, &file);
  if (IsOk(status)) status = CheckNotOutFile(wave->out_file, name, file.identity);
  if (IsOk(status)) status = CheckFileIdentity(wave->ledger, name, file.identity);
  if (!IsOk(status)) {
    CloseInputFile(&file);
    FailFeed(feed, status, false);
    return false;
  }
  WaveStep* opening = AddStep(feed, 0);
  bool going = opening != nullptr;
  if (going) {
    opening->flags = kStepOpensFile;
    opening->file_size = file.size;
    opening->file_ordinal = TakeFileOrdinal(&wave->ordinals, file.identity);
  }
  if (going && file.size > 0) going = FeedBlocks(feed, &file, name);
  CloseInputFile(&file);
  if (!going) return false;
  WaveStep* closing = AddStep(feed, 0);
  if (closing == nullptr) return false;
  closing->flags = kStepClosesFile;
  return true;
}

void FeedPassWave(PassWave* wave) {
  Feed feed = {wave, TakeEntry(wave)};
  ResetListParser(&wave->parser);
  ResetFileOrdinals(&wave->ordinals);
  uint32_t remaining = wave->list_length;
  bool going = feed.entry != nullptr;
  while (going && remaining > 0) {
    size_t wanted = remaining < kListBlock ? remaining : kListBlock;
    Status read = ReadExactly(wave->list.descriptor, wave->list_name, wave->list.size,
                              wave->list_block, wanted);
    if (!IsOk(read)) {
      FailFeed(&feed, read, true);
      going = false;
      break;
    }
    for (size_t i = 0; i < wanted && going; i++) {
      if (FeedListByte(&wave->parser, wave->list_block[i])) going = FeedFile(&feed, wave->parser.name);
    }
    remaining -= static_cast<uint32_t>(wanted);
  }
  if (going) {
    Status end = CheckAtEnd(&wave->list, wave->list_name);
    if (!IsOk(end)) {
      FailFeed(&feed, end, true);
    } else {
      WaveStep* last = AddStep(&feed, 0);
      if (last != nullptr) {
        last->flags = kStepEndsList;
        PublishEntry(wave);
      }
    }
  }
  CloseInputFile(&wave->list);
}
