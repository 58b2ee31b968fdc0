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
//
// Passes that run at the same time may read the input together as a wave
// (wave_reader.cpp): the input is read and hashed once for all of them,
// and each pass ends its reading exactly as ReadPassInput would have left
// it. A wave replaces ReadPassInput for each of its passes:
//   each pass: InitPass, OpenPassList, SetUpPassStore;
//   OpenPassWave; FeedPassWave on one thread and ReadWaveMember for each
//   pass on a thread of its own, all at once (or ReadPassWave for all
//   this); ClosePassWave; then each pass: ShakePassTrees, ReleasePass.
#ifndef QUILLFINCH_ENGINE_QUILLFINCH_ENGINE_H
#define QUILLFINCH_ENGINE_QUILLFINCH_ENGINE_H

#include <cstdint>
#include <shared_mutex>

#include "common/pass_stats.h"
#include "common/report_sink.h"
#include "common/status.h"
#include "engine/pass_state.h"
#include "engine/pass_wave.h"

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

// Makes wave ready for the count passes of states (1 to kMaxWavePasses),
// each set up (SetUpPassStore) and none read yet; they must name the same
// list, OutFile and ledger and differ in their pass index. The wave reads
// the list through the first state's list file, which it takes over (the
// others' are closed as their reading ends). kStatusAllocationDenied when
// the ring cannot be had or count is out of range; then nothing is taken.
Status OpenPassWave(PassWave* wave, PassState* const* states, uint32_t count);

// The feed: reads the list and every input file it names once, checks
// them as ReadPassInput does and hashes every window, handing them to the
// passes in order. Run it on one thread while each pass runs
// ReadWaveMember on a thread of its own. It waits while the ring is full,
// for the slowest pass that is still reading; it returns once the reading
// is over or failed, or as soon as no pass is left; closes the list file.
void FeedPassWave(PassWave* wave);

// The reading of the wave's pass number member, on a thread of its own: it
// stores the pass's windows and reports to sink exactly what ReadPassInput
// would, and returns what ReadPassInput would return; its state ends as
// ReadPassInput leaves it. A pass that fails (its arena is full, its store
// fails) ends with its own status while the others go on; a failure of
// the reading itself ends every pass still reading with that status. A
// pass whose cancel is set ends with kStatusCancelled at its next block,
// or at once while it waits for the feed. Once it returns, the wave waits
// no more for it and touches its state no more: the caller may give its
// memory back at once. At most one call per member.
Status ReadWaveMember(PassWave* wave, uint32_t member, const ReportSink* sink);

// The pass number member leaves the wave without reading (its
// ReadWaveMember is not going to be called): the feed waits no more for
// it. Nothing happens to a member whose reading has ended.
void LeavePassWave(PassWave* wave, uint32_t member);

// Gives back what OpenPassWave took, once the feed and every member's
// reading have returned.
void ClosePassWave(PassWave* wave);

// The whole wave on threads it starts itself: the feed runs on the calling
// thread, each pass's reading on a new one; statuses[i] is the outcome of
// states[i]'s reading with sinks[i] (sinks may be null: no reports). A pass
// whose thread cannot be started ends with kStatusAllocationDenied.
void ReadPassWave(PassState* const* states, const ReportSink* const* sinks, uint32_t count,
                  Status* statuses);

// The sum of the sizes of the input files the list names, as a pass would
// measure them; files that cannot be opened count 0.
uint64_t ListedInputBytes(const char* in_file);

#endif
