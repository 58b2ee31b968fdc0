// A pass's steps within a run, in the order of a pass: its state, its list
// file, the caller's say, its store, its reading (alone, or in its wave),
// its place in OutFile, its shaking and its release. Each step's outcome
// goes to the run's sink as the pass's event; any failure ends the pass
// with its status, which the commit reports.
#include <cerrno>
#include <new>

#include "engine/quillfinch_engine.h"
#include "engine/run_state.h"

Status TellRun(EngineRun* run, RunEvent event) {
  if (run->sink == nullptr || run->sink->event == nullptr) return OkStatus();
  return run->sink->event(run->sink->context, event);
}

RunEvent JobEvent(const PassJob* job, RunEventKind kind) {
  RunEvent event = {};
  event.kind = kind;
  event.order = static_cast<uint32_t>(job->order);
  event.pass_index = job->pass_index;
  return event;
}

PassFigures FiguresOf(const PassState* state) {
  PassFigures figures = {};
  figures.pass_index = state->config.pass_index;
  figures.stats = state->stats;
  figures.reading_seconds = ElapsedSeconds(state->reading_start, state->reading_end);
  figures.shaking_seconds = ElapsedSeconds(state->shaking_start, state->shaking_end);
  figures.buffer_size_kb = state->store.buffer_size_kb;
  figures.arena_size = state->store.arena_size;
  figures.used_length = UsedLength(&state->store);
  figures.bytes_before_failure = state->bytes_before_failure;
  figures.files_read = state->files_read;
  figures.pass_window_count = state->pass_window_count;
  figures.lines_written = state->lines_written;
  figures.lines_filtered = state->lines_filtered;
  figures.tally = state->config.tallies ? &state->tally : nullptr;
  return figures;
}

// The report sink a pass's engine steps speak through: each event goes to
// the run's sink as the pass's.
struct PassReports {
  EngineRun* run;
  const PassJob* job;
};

static void ForwardReport(void* context, const ReportEvent& report) {
  PassReports* reports = static_cast<PassReports*>(context);
  RunEvent event = JobEvent(reports->job, kRunPassReport);
  event.report = &report;
  TellRun(reports->run, event);
}

static PassConfig ConfigOf(EngineRun* run, PassJob* job, SpareArena* spare) {
  PassConfig config;
  config.pass_index = job->pass_index;
  config.in_file = run->config.in_file;
  config.store.mode = run->config.storage_mode;
  config.store.buffer_size_kb = run->config.buffer_size_kb;
  config.store.self_sizing = run->config.self_sizing;
  config.store.budget = &run->budget;
  config.store.swap_lock = &run->swap_lock;
  config.store.spare = spare;
  config.store.refusal = &job->refusal;
  config.counted = run->config.counted;
  config.ledger = &run->ledger;
  config.cancel = &job->cancel;
  config.tallies = run->config.tallies;
  config.top_limit = run->config.top_limit;
  config.top_order = run->config.top_order;
  config.store.counts_files = run->config.counts_files;
  config.range = run->config.range;
  config.out_file = run->written;
  return config;
}

// Waits, once the job's reading has ended, until every earlier pass has
// reserved its range of OutFile; returns false when an earlier pass failed,
// so that this one's lines would be thrown away. Sets *offset to where its
// lines go, after the lines of every earlier pass, and reserves them there:
// the ranges are reserved in pass order, so a disk that fills ends the run
// at the pass at which one pass at a time would end it.
static bool WaitForPlace(EngineRun* run, PassJob* job, size_t order, uint64_t* offset) {
  std::unique_lock<std::mutex> hold(run->lock);
  job->out_length = PassOutputLength(job->state.get());
  for (;;) {
    bool ready = true;
    uint64_t place = 0;
    if (run->cancel.load()) return false;  // the run is ending
    if (job->yielding) return false;       // it gives its memory back
    for (size_t earlier = 0; earlier < order && ready; earlier++) {
      const PassJob* before = run->jobs[earlier].get();
      if (before->done && !IsOk(before->status)) return false;
      ready = before->reserved;
      place += before->out_length;
    }
    if (ready) {
      *offset = place;
      ReserveOutFile(&run->out, place, job->out_length);
      job->reserved = true;
      run->changed.notify_all();
      return true;
    }
    run->changed.wait(hold);
  }
}

// The reading of a pass: alone, or in its wave. A pass of a wave comes to
// the wave's gate with its store set up and waits for the wave to open;
// given its memory back meanwhile, it leaves the gate again.
static Status ReadInput(EngineRun* run, PassJob* job, PassState* state, const ReportSink* sink) {
  WaveGate* gate = job->gate;
  if (gate == nullptr) return ReadPassInput(state, sink);
  std::unique_lock<std::mutex> hold(run->lock);
  gate->states[job->gate_slot] = state;
  gate->arrived++;
  job->gate_arrived = true;
  run->changed.notify_all();
  run->changed.wait(hold, [gate, job] { return gate->opened || job->cancel.load(); });
  if (!gate->opened) {
    gate->states[job->gate_slot] = nullptr;  // the wave reads without it
    return MakeStatus(kStatusCancelled, nullptr, 0, nullptr);
  }
  bool together = gate->together && gate->states[job->gate_slot] != nullptr;
  uint32_t member = gate->member[job->gate_slot];
  hold.unlock();
  if (!together) return ReadPassInput(state, sink);
  return ReadWaveMember(gate->wave, member, sink);
}

Status RunJob(EngineRun* run, PassJob* job, size_t order, SpareArena* spare) {
  TellRun(run, JobEvent(job, kRunPassBegin));
  PassConfig config = ConfigOf(run, job, spare);
  for (;;) {
    job->state.reset(new (std::nothrow) PassState);
    if (job->state) break;
    if (AnswerRefusal(job) != kMemoryTryAgain) {
      return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
    }
  }
  PassState* state = job->state.get();
  InitPass(state, &config);

  Status status = OpenPassList(state);
  if (!IsOk(status)) return status;
  RunEvent measured = JobEvent(job, kRunListMeasured);
  measured.value = state->list_length;
  TellRun(run, measured);
  status = TellRun(run, JobEvent(job, kRunPassAdmit));
  if (!IsOk(status)) return status;

  PassReports reports = {run, job};
  ReportSink sink = {&reports, ForwardReport};
  status = SetUpPassStore(state, &sink);
  if (!IsOk(status)) return status;
  TellRun(run, JobEvent(job, kRunStoreReady));
  status = ReadInput(run, job, state, &sink);
  if (!IsOk(status)) return status;
  PassFigures figures = FiguresOf(state);
  RunEvent read = JobEvent(job, kRunReadingDone);
  read.figures = &figures;
  TellRun(run, read);

  PassOutput output;
  output.descriptor = run->out.descriptor;
  output.name = run->out.name;
  output.positioned = run->out.positioned;
  output.write_lock = &run->out.write_lock;
  output.forms_lines = !run->out.discards;
  if (!WaitForPlace(run, job, order, &output.offset)) {
    return MakeStatus(kStatusCancelled, nullptr, 0, nullptr);
  }
  status = ShakePassTrees(state, &output, &sink);
  if (!IsOk(status)) return status;
  figures = FiguresOf(state);
  RunEvent shaken = JobEvent(job, kRunShakingDone);
  shaken.figures = &figures;
  TellRun(run, shaken);
  return ReleasePass(state);
}
