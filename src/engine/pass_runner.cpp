// One pass from its set-up to its release, and the routines a caller uses
// to run the steps one by one.
#include <cstring>

#include "engine/quillfinch_engine.h"

// Carries one pass through its steps on a single PassState, which InitPass must fill first because
// the later steps read the configuration copied into it. RunPass starts each step only while the
// status is still Ok. ReleasePass ends the pass whichever step failed.
void InitPass(PassState* state, const PassConfig* config) {
  state->config = *config;
  memset(&state->stats, 0, sizeof state->stats);
  InitStore(&state->store);
  state->list.descriptor = -1;
  state->list_length = 0;
  state->reading_start = state->reading_end = 0;
  state->shaking_start = state->shaking_end = 0;
  state->bytes_before_failure = 0;
  state->files_read = 0;
  state->pass_window_count = 0;
  state->lines_in_range = 0;
  state->lines_written = 0;
  state->lines_filtered = 0;
  // Only a pass that tallies takes the tally's memory.
  if (config->tallies) {
    InitBlockTally(&state->tally, config->top_limit, config->store.counts_files, config->top_order);
  }
  ResetFileOrdinals(&state->ordinals);
}

Status SetUpPassStore(PassState* state, const ReportSink* sink) {
  // SetUpHashTable gets the store but not its configuration, so the refusal hook is copied in
  // beforehand.
  state->store.refusal = state->config.store.refusal;
  Status status = SetUpHashTable(&state->store, sink);
  if (!IsOk(status)) return status;
  return SetUpArena(&state->store, &state->config.store, sink);
}

uint64_t PassOutputLength(const PassState* state) {
  // With 10 distinct phrases, 4 of them in the range, a filtered pass takes 4 line lengths and an
  // unfiltered one 10.
  uint64_t lines = RangeIsEverything(state->config.range) ? state->stats.distinct_count
                                                          : state->lines_in_range;
  return lines * PhraseLineLength(LineFormOf(state->config.counted, state->config.store.counts_files));
}

Status ReleasePass(PassState* state) {
  CloseInputFile(&state->list);
  return ReleaseStore(&state->store);
}

Status RunPass(PassState* state, const PassConfig* config, const PassOutput* output,
               const ReportSink* sink) {
  InitPass(state, config);
  Status status = OpenPassList(state);
  if (IsOk(status)) status = SetUpPassStore(state, sink);
  if (IsOk(status)) status = ReadPassInput(state, sink);
  if (IsOk(status)) status = ShakePassTrees(state, output, sink);
  // Runs after a failed step too; that step's status then outranks the release's own.
  Status released = ReleasePass(state);
  return IsOk(status) ? released : status;
}
