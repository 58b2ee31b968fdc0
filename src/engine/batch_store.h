// The storing of one hashed batch of windows into a pass's store: the one
// loop that the reading of one pass alone, a member of a wave and the
// replay of a map's records all run, so that they build every tree in the
// same order, count the same attempts and fail at the same block; the
// readings also report the same progress events.
#ifndef QUILLFINCH_ENGINE_BATCH_STORE_H
#define QUILLFINCH_ENGINE_BATCH_STORE_H

#include <cstddef>
#include <cstdint>

#include "common/report_sink.h"
#include "common/status.h"
#include "engine/pass_state.h"

// Makes the phrase records of the file now opened carry its file ordinal
// (TakeFileOrdinal) and one file, where the pass counts files per block;
// nothing otherwise.
void BeginFileRecords(PassState* state, uint32_t file_ordinal);

// Stores the windows of a batch of count windows that belong to the pass:
// window k starts at windows[k] and has the slot slots[k]; the first
// matches entries of state->pass_windows name those of the pass, in
// order. In window order it reports the periodic progress events that
// fall among all count windows (every kProgressPeriod-th phrase, with the
// file position of the window about to be formed) and stores the phrases.
// first_position is the file position of the batch's first window's last
// byte, file_size the file's measured size. Leaves the phrase count past
// the batch; on a failure of the store, its status, with
// state->bytes_before_failure set.
Status StoreBatchWindows(PassState* state, const ReportSink* sink, const uint8_t* windows,
                         const uint32_t* slots, size_t matches, size_t count,
                         uint64_t first_position, uint64_t file_size);

// Stores count replayed blocks in order: block j's BB bytes at blocks[j],
// its slot slots[j] (of the pass). No progress events; the phrase count is
// the caller's. The store's failure, or Ok; *stored is the blocks stored
// (count, or those before the one the store failed on).
Status StoreReplayedBlocks(PassState* state, const uint8_t* const* blocks, const uint32_t* slots,
                           size_t count, size_t* stored);

#endif
