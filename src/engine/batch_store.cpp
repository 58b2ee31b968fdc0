// The storing of a hashed batch, with the fetches that keep it from waiting
// on memory: the slot, root and root's children of the phrases a few places
// ahead are fetched while the current one is stored, and those of a
// batch's first phrases before its first is stored.
#include "engine/batch_store.h"

#include "common/coding.h"
#include "engine/input_checks.h"
#include "store/tree_insert.h"

// How far ahead of the phrase being stored its slot and root are fetched.
constexpr size_t kSlotLookahead = 16;
constexpr size_t kRootLookahead = 8;
constexpr size_t kChildLookahead = 4;

// Asks for the table slot, the root and the root's children of the phrases
// that are stored a few phrases after the j-th of batch (whose Slot(j) is
// the slot of its j-th phrase), so that each is at hand when its turn
// comes. Always inlined: out of line, a routine that only prefetches counts
// as free of effects and its call is dropped.
template <typename Batch>
__attribute__((always_inline)) static inline void PrefetchAhead(const LeafStore* store,
                                                                const Batch& batch, size_t j,
                                                                size_t matches) {
  if (j + kSlotLookahead < matches) __builtin_prefetch(&store->table[batch.Slot(j + kSlotLookahead)]);
  if (j + kRootLookahead < matches) PrefetchRoot(store, batch.Slot(j + kRootLookahead));
  if (j + kChildLookahead < matches) PrefetchRootChildren(store, batch.Slot(j + kChildLookahead));
}

// Asks for what PrefetchAhead asks for ahead of the first phrases of a
// batch, those that no phrase before them in the batch fetches for: all
// their slots first, then their roots (whose slots are on their way by
// then), then the roots' children, so that the first phrases of a batch
// wait for one fetch per level together instead of each for its own.
// Always inlined, as PrefetchAhead is.
template <typename Batch>
__attribute__((always_inline)) static inline void PrefetchLeadIn(const LeafStore* store,
                                                                 const Batch& batch,
                                                                 size_t matches) {
  for (size_t j = 0; j < kSlotLookahead && j < matches; j++) {
    __builtin_prefetch(&store->table[batch.Slot(j)]);
  }
  for (size_t j = 0; j < kRootLookahead && j < matches; j++) PrefetchRoot(store, batch.Slot(j));
  for (size_t j = 0; j < kChildLookahead && j < matches; j++) {
    PrefetchRootChildren(store, batch.Slot(j));
  }
}

// The one loop that stores phrases, for every caller: the matches phrases
// of batch in order, the j-th formed from Block(j) and stored in Slot(j),
// after batch.Before(j); batch.Failed(j) when the store fails at it. The
// phrase record's file fields, past its count, stay as BeginFileRecords
// set them. False when the store failed at a phrase (its failure says why).
template <typename Layout, typename Batch>
static bool StoreEach(PassState* state, Batch* batch, size_t matches) {
  LeafStore* store = &state->store;
  PrefetchLeadIn(store, *batch, matches);
  for (size_t j = 0; j < matches; j++) {
    PrefetchAhead(store, *batch, j, matches);
    batch->Before(j);
    FormPhraseRecord(batch->Block(j), state->phrase_record);
    if (!StorePhraseOf<Layout>(store, state->phrase_record, batch->Slot(j), &state->stats)) {
      batch->Failed(j);
      return false;
    }
  }
  return true;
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
static void ReportDueLines(PassState* state, const ReportSink* sink, WindowBatch* batch,
                           uint64_t end) {
  PassStats* stats = &state->stats;
  for (; batch->next_line < end; batch->next_line += kProgressPeriod) {
    stats->phrase_count = batch->first_count + batch->next_line;
    uint64_t position = batch->first_position + batch->next_line;
    ReportReadingProgress(state, sink, position * 64 / batch->file_size, false);
  }
}

void BeginFileRecords(PassState* state, uint32_t file_ordinal) {
  if (!state->store.counts_files) return;
  EncodeLittleEndian<uint32_t>(state->phrase_record + kLastFileField, file_ordinal);
  EncodeLittleEndian<uint32_t>(state->phrase_record + kFilesField, 1);
}

// The selected windows of a hashed batch of the reading, with the progress
// lines that fall among all its windows and the phrase count kept window
// by window.
struct ReadBatch {
  PassState* state;
  const ReportSink* sink;
  const uint8_t* windows;
  const uint32_t* slots;
  const uint32_t* selected;
  WindowBatch* lines;  // apart, so that only its address is handed on
  uint32_t Slot(size_t j) const { return slots[selected[j]]; }
  const uint8_t* Block(size_t j) const { return windows + selected[j]; }
  void Before(size_t j) {
    size_t k = selected[j];
    ReportDueLines(state, sink, lines, k + 1);
    state->stats.phrase_count = lines->first_count + k + 1;
  }
  void Failed(size_t j) {
    state->bytes_before_failure =
        state->stats.byte_total - lines->file_size + lines->first_position + selected[j] + 1;
  }
};

template <typename Layout>
static Status StoreBatchOf(PassState* state, const ReportSink* sink, const uint8_t* windows,
                           const uint32_t* slots, size_t matches, size_t count,
                           uint64_t first_position, uint64_t file_size) {
  WindowBatch lines;
  lines.first_count = state->stats.phrase_count;
  lines.first_position = first_position;
  lines.file_size = file_size;
  lines.next_line = (kProgressPeriod - lines.first_count % kProgressPeriod) % kProgressPeriod;
  ReadBatch batch = {state, sink, windows, slots, state->pass_windows, &lines};
  if (!StoreEach<Layout>(state, &batch, matches)) return state->store.failure;
  ReportDueLines(state, sink, &lines, count);
  state->stats.phrase_count = lines.first_count + count;
  // A swap file reached by positioned I/O keeps its first failure.
  return state->store.failure;
}

// Blocks replayed from the records of a map: each stands alone, with its
// slot; no progress lines, no phrase count: only the blocks stored.
struct ReplayBatch {
  const uint8_t* const* blocks;
  const uint32_t* slots;
  size_t* stored;
  uint32_t Slot(size_t j) const { return slots[j]; }
  const uint8_t* Block(size_t j) const { return blocks[j]; }
  void Before(size_t) {}
  void Failed(size_t j) { *stored = j; }
};

Status StoreReplayedBlocks(PassState* state, const uint8_t* const* blocks, const uint32_t* slots,
                           size_t count, size_t* stored) {
  *stored = count;
  ReplayBatch batch = {blocks, slots, stored};
  if (state->store.counts_files) {
    StoreEach<FilesLeaf>(state, &batch, count);
  } else {
    StoreEach<CountLeaf>(state, &batch, count);
  }
  return state->store.failure;
}

Status StoreBatchWindows(PassState* state, const ReportSink* sink, const uint8_t* windows,
                         const uint32_t* slots, size_t matches, size_t count,
                         uint64_t first_position, uint64_t file_size) {
  if (state->store.counts_files) {
    return StoreBatchOf<FilesLeaf>(state, sink, windows, slots, matches, count, first_position,
                                   file_size);
  }
  return StoreBatchOf<CountLeaf>(state, sink, windows, slots, matches, count, first_position,
                                 file_size);
}
