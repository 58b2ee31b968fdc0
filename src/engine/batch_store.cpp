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
// that are stored a few phrases after the j-th, so that each is at hand when
// its turn comes. Always inlined: out of line, a routine that only
// prefetches counts as free of effects and its call is dropped.
__attribute__((always_inline)) static inline void PrefetchAhead(const LeafStore* store,
                                                                const uint32_t* slots,
                                                                const uint32_t* selected, size_t j,
                                                                size_t matches) {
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
__attribute__((always_inline)) static inline void PrefetchLeadIn(const LeafStore* store,
                                                                 const uint32_t* slots,
                                                                 const uint32_t* selected,
                                                                 size_t matches) {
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

// The batch's loop, built for each width of record: the phrase record's
// file fields, past its count, stay as BeginFileRecords set them.
template <typename Layout>
static Status StoreBatchOf(PassState* state, const ReportSink* sink, const uint8_t* windows,
                           const uint32_t* slots, size_t matches, size_t count,
                           uint64_t first_position, uint64_t file_size) {
  PassStats* stats = &state->stats;
  LeafStore* store = &state->store;
  const uint32_t* selected = state->pass_windows;
  WindowBatch batch;
  batch.first_count = stats->phrase_count;
  batch.first_position = first_position;
  batch.file_size = file_size;
  batch.next_line = (kProgressPeriod - batch.first_count % kProgressPeriod) % kProgressPeriod;
  PrefetchLeadIn(store, slots, selected, matches);
  for (size_t j = 0; j < matches; j++) {
    PrefetchAhead(store, slots, selected, j, matches);
    size_t k = selected[j];
    ReportDueLines(state, sink, &batch, k + 1);
    stats->phrase_count = batch.first_count + k + 1;
    FormPhraseRecord(windows + k, state->phrase_record);
    if (!StorePhraseOf<Layout>(store, state->phrase_record, slots[k], stats)) {
      state->bytes_before_failure = stats->byte_total - file_size + batch.first_position + k + 1;
      return store->failure;
    }
  }
  ReportDueLines(state, sink, &batch, count);
  stats->phrase_count = batch.first_count + count;
  // A swap file reached by positioned I/O keeps its first failure.
  return store->failure;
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
