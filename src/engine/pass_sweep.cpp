// The sweep of one pass: all 16,777,216 slots in ascending order, in lines
// of 16,384 slots with a sweep event for each, every tree shaken into
// OutFile at the pass's place (a reduce's sweep shakes only the slots of
// its unit's range, PassConfig's sweep_first to sweep_end). Only the running pass's slots can hold a
// tree, so only their lines' stretch of the table is looked at; each tree's
// root, and a little later its children, are fetched a few trees before the
// tree is shaken.
#include <algorithm>

#include "engine/quillfinch_engine.h"
#include "output/tree_shaking.h"

constexpr uint32_t kSweepLines = (kSlotMask + 1) / kSweepLineSlots;
// How many trees ahead of the one being shaken a root, and its children,
// are fetched.
constexpr uint32_t kRootLookahead = 8;
constexpr uint32_t kChildLookahead = 4;

// The roots of the trees in the slots first_slot to end_slot (at most a
// sweep line), in slot order.
static uint32_t CollectRoots(PassState* state, uint32_t first_slot, uint32_t end_slot) {
  uint32_t count = 0;
  for (uint32_t slot = first_slot; slot < end_slot; slot++) {
    uint64_t root = ReadSlot(&state->store, slot);
    state->line_roots[count] = root;
    count += root != 0;
  }
  return count;
}

static void ReportSweepLine(const ReportSink* sink, uint64_t percentage, uint64_t rate, bool closing) {
  ReportEvent event = {};
  event.kind = kReportSweep;
  event.value = percentage;
  event.rate = rate;
  event.closing = closing;
  Report(sink, event);
}

static Status SweepHashTable(PassState* state, PhraseWriter* writer, const ReportSink* sink) {
  LeafStore* store = &state->store;
  PassStats* stats = &state->stats;
  uint32_t pass_index = state->config.pass_index;
  for (uint32_t line = 0; line < kSweepLines; line++) {
    uint32_t first_slot = line * kSweepLineSlots;
    uint64_t seconds = static_cast<uint64_t>(ElapsedSeconds(state->shaking_start, NowSeconds()));
    ReportSweepLine(sink, (UINT64_C(100) * first_slot) >> 24, stats->shake_count / seconds, false);
    if (PassOfSlot(first_slot) != pass_index) continue;
    uint32_t from = std::max(first_slot, state->config.sweep_first);
    uint32_t to = std::min(first_slot + kSweepLineSlots, state->config.sweep_end);
    if (from >= to) continue;
    const std::atomic<bool>* cancel = state->config.cancel;
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return MakeStatus(kStatusCancelled, nullptr, 0, nullptr);
    }
    uint32_t trees = CollectRoots(state, from, to);
    const uint64_t* roots = state->line_roots;
    if (!writer->forms_lines) {
      for (uint32_t tree = 0; tree < trees; tree++) {
        if (tree + kRootLookahead < trees) PrefetchLeaf(store, roots[tree + kRootLookahead]);
        if (!MeasureTree(store, roots[tree], stats)) return store->failure;
      }
      continue;
    }
    for (uint32_t tree = 0; tree < trees; tree++) {
      if (tree + kRootLookahead < trees) PrefetchLeaf(store, roots[tree + kRootLookahead]);
      if (tree + kChildLookahead < trees) PrefetchChildren(store, roots[tree + kChildLookahead]);
      if (!ShakeTree(store, roots[tree], writer, stats)) return store->failure;
    }
    if (!IsOk(writer->failure)) return writer->failure;
  }
  return OkStatus();
}

Status ShakePassTrees(PassState* state, const PassOutput* output, const ReportSink* sink) {
  state->shaking_start = NowSeconds();
  PhraseWriter writer;
  OpenPhraseWriter(&writer, output->descriptor, output->name,
                   LineFormOf(state->config.counted, state->config.store.counts_files),
                   output->positioned, output->offset, state->out_buffer, output->write_lock);
  WatchPhraseLines(&writer, state->config.tallies ? &state->tally : nullptr, state->config.range,
                   output->forms_lines);
  PassStats* stats = &state->stats;
  stats->tree_count = 0;
  stats->leaf_count = 0;
  stats->highest_stack_depth = 0;
  stats->shake_count = 0;
  // Lines nobody reads are not formed; the keys are counted from the arena.
  if (!output->forms_lines) CountArenaKeys(&state->store, &writer, stats);
  Status status = SweepHashTable(state, &writer, sink);
  if (!FlushPhraseLines(&writer) && IsOk(status)) status = writer.failure;
  if (!IsOk(status)) return status;
  state->lines_written = writer.watching ? writer.lines_kept : stats->shake_count / 2;
  state->lines_filtered = writer.lines_left_out;
  state->shaking_end = NowSeconds();
  int64_t shaking_seconds = ElapsedSeconds(state->shaking_start, state->shaking_end);
  ReportSweepLine(sink, 100, stats->shake_count / static_cast<uint64_t>(shaking_seconds), true);
  return OkStatus();
}
