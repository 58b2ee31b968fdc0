// A wave: passes that read the input together. One routine (the feed)
// reads the list and every input file once and hashes every window once;
// each pass of the wave takes from it the windows whose slot is its own and
// stores them, on a thread of its own. What the feed hands over goes
// through a bounded ring of entries; see wave_reader.cpp for the design.
//
// The caller owns the wave, as it owns the passes' states; it is large
// (about 110 KB besides the ring it takes on the heap): keep it on the
// heap too.
#ifndef QUILLFINCH_ENGINE_PASS_WAVE_H
#define QUILLFINCH_ENGINE_PASS_WAVE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/status.h"
#include "engine/pass_state.h"
#include "extract/block_hash.h"
#include "extract/input_files.h"

// Entries of the ring: the feed fills one while the passes store the
// others.
constexpr uint32_t kWaveRingEntries = 4;
// The input bytes an entry holds: one whole block with its carried bytes,
// or the blocks of several small files one after the other.
constexpr size_t kWaveEntryBytes = kCarriedBytes + kInputBlock;
// The steps an entry holds at most (a file's opening, a block, a file's
// end, ...): a list of many empty files fills an entry's steps first.
constexpr uint32_t kWaveEntrySteps = 512;
constexpr uint32_t kMaxWavePasses = kPassCount;

// What one step of an entry tells the passes, in this order.
enum WaveStepFlag : uint32_t {
  kStepOpensFile = 1,    // a file was opened: its kReportInputFile
  kStepHoldsBlock = 2,   // a block of it was read: kReportInputRead, its windows
  kStepClosesFile = 4,   // the file was read whole: its closing progress
  kStepFails = 8,        // the reading failed: the entry's failure ends every pass
  kStepEndsList = 16,    // the list was read whole: every pass ends well
};

struct WaveStep {
  uint32_t flags;
  uint32_t byte_offset;     // where its bytes start in the entry, carried bytes first
  uint32_t carried;         // bytes carried over from the file's block before
  uint32_t length;          // bytes of the block read
  uint64_t file_size;       // the file's measured size
  uint64_t block_position;  // file position of its first (carried) byte
  uint32_t file_ordinal;    // an opening's: the file's ordinal (TakeFileOrdinal)
};

// One entry of the ring. The window that starts at bytes[i] has its slot
// in slots[i].
struct WaveEntry {
  uint32_t step_count;
  uint32_t bytes_used;
  Status failure;            // of the step that fails
  bool failure_names_list;   // the failure is the list's own
  char failed_name[kMaxNameLength + 1];
  WaveStep steps[kWaveEntrySteps];
  uint8_t bytes[kWaveEntryBytes];
  uint32_t slots[kWaveEntryBytes];
};

// A pass of the wave, as the ring sees it.
struct WaveMember {
  PassState* state;
  uint64_t next;  // the entry it takes next
  bool active;    // neither ended nor gone
};

struct PassWave {
  uint32_t count;
  WaveMember members[kMaxWavePasses];
  // What every pass of the wave shares: its list, OutFile and ledger.
  InputFile list;
  uint32_t list_length;
  const char* list_name;
  WrittenFile out_file;
  FileLedger* ledger;
  // The ring, guarded by lock: entry n lives in ring[n % kWaveRingEntries].
  WaveEntry* ring;
  std::mutex lock;
  std::condition_variable filled;   // an entry was published
  std::condition_variable emptied;  // a pass took its last look at an entry, or left
  uint64_t published;               // entries the passes may take
  bool feed_waiting;
  // The feed's working space.
  ListParser parser;
  FileOrdinals ordinals;
  HashScratch hash;
  uint32_t unselected[kHashBatch];
  uint8_t list_block[kListBlock];
};

#endif
