// The Quillfinch engine: one pass over the inputs as a value. A pass reads
// every input file named by the list file, keeps the phrases whose hash slot
// falls into its thirty-second of the hash table in B-trees of order 3, and
// shakes its trees into OutFile at the place its caller gives it.
//
// A PassState holds everything one pass works with: its store (hash table,
// arena, tree stack, LEAF buffers), its input block, hashed slots, phrase
// record, output buffer, sweep roots and statistics. The caller owns it;
// passes with states of their own can run side by side on threads of their
// own. The engine never prints and never ends the process: each routine
// returns a Status, and what a pass does as it goes is reported as events
// to the caller's ReportSink.
//
// A pass runs in this order:
//   InitPass, OpenPassList, SetUpPassStore, ReadPassInput,
//   ShakePassTrees (its lines take PassOutputLength bytes), ReleasePass.
// RunPass does all of these for a caller that needs nothing in between.
#ifndef QUILLFINCH_ENGINE_QUILLFINCH_ENGINE_H
#define QUILLFINCH_ENGINE_QUILLFINCH_ENGINE_H

#include <cstdint>
#include <shared_mutex>

#include "common/pass_stats.h"
#include "common/report_sink.h"
#include "common/status.h"
#include "engine/pass_state.h"

// Where a pass's lines go: an open OutFile and the offset of its first line.
// A positioned output is written at offsets (a regular file); otherwise in
// order (a device such as /dev/null). write_lock, if given, is held around
// every write: shared at offsets, where passes write their own ranges side
// by side, and alone in order. An output that nobody reads (forms_lines
// false) gets no lines: they are only counted.
struct PassOutput {
  int descriptor;
  const char* name;
  bool positioned;
  uint64_t offset;
  std::shared_timed_mutex* write_lock;
  bool forms_lines = true;
};

// Makes state ready for a pass of config; nothing is taken yet.
void InitPass(PassState* state, const PassConfig* config);

// Opens and measures the list file (state->list_length).
Status OpenPassList(PassState* state);

// Sets up the hash table and the storage arena.
Status SetUpPassStore(PassState* state, const ReportSink* sink);

// Reads every input file of the list and stores the phrases of the pass;
// closes the list file. Times the reading (state->reading_start, _end).
Status ReadPassInput(PassState* state, const ReportSink* sink);

// Bytes of OutFile the pass's lines take, known once its reading is done
// (the lines of its count range only).
uint64_t PassOutputLength(const PassState* state);

// Sweeps the hash table and writes every tree of the pass to output,
// tallying its blocks if the configuration asks for it. Times the shaking
// (state->shaking_start, _end).
Status ShakePassTrees(PassState* state, const PassOutput* output, const ReportSink* sink);

// Releases what the pass took; the list file too, if it is still open.
Status ReleasePass(PassState* state);

// The whole pass, from the list file to the release.
Status RunPass(PassState* state, const PassConfig* config, const PassOutput* output,
               const ReportSink* sink);

// The sum of the sizes of the input files the list names, as a pass would
// measure them; files that cannot be opened count 0.
uint64_t ListedInputBytes(const char* in_file);

#endif
