// The run as a unit: its making, its files, the commit of its passes in
// pass order, its end, and what an ending from outside its flow may do;
// see quillfinch_run.h.
#include "engine/quillfinch_run.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "engine/quillfinch_engine.h"
#include "engine/run_state.h"

static void ChooseJobs(EngineRun* run) {
  for (uint32_t pass_index = 0; pass_index < kPassCount; pass_index++) {
    if ((run->config.passes >> pass_index & 1u) == 0) continue;
    std::unique_ptr<PassJob> job(new PassJob);
    job->pass_index = pass_index;
    job->order = run->jobs.size();
    job->run = run;
    job->status = OkStatus();
    job->reserved = false;
    job->done = false;
    job->running = false;
    job->yielding = false;
    job->cancel.store(false);
    job->refusal = MemoryRefusalHook{AnswerRefusal, job.get()};
    job->out_length = 0;
    job->gate = nullptr;
    job->gate_slot = 0;
    job->gate_arrived = false;
    run->jobs.push_back(std::move(job));
  }
}

EngineRun* CreateRun(const RunConfig* config) {
  EngineRun* run = new (std::nothrow) EngineRun;
  if (run == nullptr) return nullptr;
  run->config = *config;
  run->sink = nullptr;
  run->out.name = config->out_file;
  run->written = WrittenFile{false, 0, 0, nullptr};
  run->cancel.store(false);
  run->current_pass.store(0);
  run->next_job = 0;
  run->stop = false;
  run->allowed = 1;
  run->holding = 0;
  run->released = 0;
  run->memory_reserve = 0;
  run->address_reserve = 0;
  run->shared_heap = false;
  run->waves = false;
  if (config->swap_folder != nullptr && config->swap_folder[0] != '\0') {
    run->swap_lock.path = std::string(config->swap_folder) + "/" + kSwapFileName;
  }
  ChooseJobs(run);
  run->failed_order = run->jobs.size();
  if (!run->jobs.empty()) run->current_pass.store(run->jobs[0]->pass_index);
  return run;
}

void FreeRun(EngineRun* run) {
  if (run == nullptr) return;
  // OutFile stays as the run left it.
  if (run->out.descriptor >= 0) close(run->out.descriptor);
  ReleaseSwapLock(&run->swap_lock);
  delete run;
}

uint32_t RunPassCount(const EngineRun* run) { return static_cast<uint32_t>(run->jobs.size()); }

uint64_t RunInputBytes(const EngineRun* run) { return ListedInputBytes(run->config.in_file); }

Status OpenRunFiles(EngineRun* run, bool probe_only) {
  if (!probe_only && run->config.storage_mode == kSwapMode) {
    Status locked = TakeSwapLock(&run->swap_lock);
    if (!IsOk(locked)) return locked;
  }
  Status opened = OpenOutFile(&run->out, run->config.out_file);
  if (!IsOk(opened)) return opened;
  if (probe_only) {
    DiscardOutFile(&run->out);
    return OkStatus();
  }
  if (run->out.positioned) {
    run->written = WrittenFile{true, run->out.device, run->out.inode, run->config.out_file};
    FindWrittenFileInList(run->config.in_file, run->written, &run->listed_out_file);
    if (!run->listed_out_file.empty()) {
      DiscardOutFile(&run->out);
      return MakeStatus(kStatusInputIsOutFile, run->listed_out_file.c_str(), 0, run->config.out_file);
    }
  }
  return OkStatus();
}

Status EmptyRunOutFile(EngineRun* run) { return EmptyOutFile(&run->out); }

// Counts a pass's lines as committed and names the next pass as the one
// the run is in, in one step under OutFile's write lock together with the
// sink's commit (the log report), which an interrupt takes before it cuts
// OutFile back: so the log holds the reports of exactly the passes OutFile
// keeps, and the interrupt's message matches what the cut back leaves. A
// refused commit leaves the pass uncommitted.
static Status CommitPass(EngineRun* run, size_t order) {
  std::lock_guard<std::shared_timed_mutex> hold(run->out.write_lock);
  Status logged = TellRun(run, JobEvent(run->jobs[order].get(), kRunPassCommit));
  if (!IsOk(logged)) return logged;
  run->out.committed.fetch_add(run->jobs[order]->out_length);
  run->current_pass.store(order + 1 < run->jobs.size() ? run->jobs[order + 1]->pass_index
                                                       : kEveryPassCommitted);
  return OkStatus();
}

// Stops the workers: no pass is started any more, running ones end at
// their next check; returns once every worker has ended.
static void StopWorkers(EngineRun* run, std::vector<std::thread>* workers) {
  if (workers->empty()) return;
  run->cancel.store(true);
  {
    std::lock_guard<std::mutex> hold(run->lock);
    run->stop = true;
    for (const std::unique_ptr<PassJob>& job : run->jobs) job->cancel.store(true);
    run->changed.notify_all();
  }
  for (std::thread& worker : *workers) worker.join();
  workers->clear();
}

// Starts the run's threads: the leader of the waves, or a worker per pass
// at once. False when none can be started and passes at once were asked
// for (*error: why); with *inline_passes set, the passes run on the
// calling thread instead.
static bool StartWorkers(EngineRun* run, uint32_t threads, bool* inline_passes,
                         std::vector<std::thread>* workers, std::system_error* error) {
  if (run->waves) {
    try {
      workers->emplace_back(RunWaves, run, WaveSize(threads, run->jobs.size()));
    } catch (const std::system_error&) {
      run->waves = false;
      *inline_passes = true;
    }
  }
  for (uint32_t i = 0; i < threads && !*inline_passes && !run->waves; i++) {
    try {
      workers->emplace_back(Work, run);
    } catch (const std::system_error& failure) {
      // No more threads to be had (an address-space or process limit):
      // the passes run on the workers started, or the run ends as one
      // whose memory cannot be had.
      if (workers->empty()) {
        *error = failure;
        return false;
      }
      TellFewerThreads(run, static_cast<uint32_t>(workers->size()), threads, failure.what());
      break;
    }
  }
  return true;
}

// The end of a run on the failure of the pass at order (or of its commit):
// the sink is told, OutFile cut back, and the passes that ran ahead dropped.
static void FailPass(EngineRun* run, size_t order, const Status& status, uint64_t input_bytes) {
  PassJob* job = run->jobs[order].get();
  PassFigures figures;
  RunEvent failed = JobEvent(job, kRunPassFailed);
  failed.status = status;
  if (job->state) {
    figures = FiguresOf(job->state.get());
    figures.input_bytes = input_bytes;
    failed.figures = &figures;
  }
  TellRun(run, failed);
  CutBackOutFile(&run->out);
  for (size_t later = order + 1; later < run->jobs.size(); later++) {
    TellRun(run, JobEvent(run->jobs[later].get(), kRunPassDropped));
  }
}

RunOutcome ExecuteRun(EngineRun* run, const RunSink* sink) {
  RunOutcome outcome = {OkStatus(), false, 0, 0, 0};
  run->sink = sink;
  uint32_t threads = SizeRun(run);

  // One pass at a time runs on this thread: a run that starts no thread
  // maps no thread's stack or allocator heap. Passes at once run as waves,
  // led by one thread of their own.
  bool inline_passes = threads == 1;
  run->waves = !inline_passes && run->config.waves;
  WorkerHold caller = kHoldingNothing;
  std::vector<std::thread> workers;
  std::system_error thread_error(std::error_code(), "");
  if (!StartWorkers(run, threads, &inline_passes, &workers, &thread_error)) {
    outcome.status = MakeStatus(kStatusAllocationDenied, nullptr, thread_error.code().value(),
                                "cannot start a thread");
    return outcome;
  }

  uint64_t input_bytes = 0;
  for (size_t order = 0; order < run->jobs.size(); order++) {
    PassJob* job = run->jobs[order].get();
    run->current_pass.store(job->pass_index);
    TellRun(run, JobEvent(job, kRunPassLive));
    {
      std::unique_lock<std::mutex> hold(run->lock);
      size_t taken;
      if (inline_passes && TakeNextJob(run, &caller, &hold, &taken)) RunTakenJob(run, &caller, &hold, taken);
      run->changed.wait(hold, [job] { return job->done; });
    }
    Status status = job->status;
    if (IsOk(status)) status = CommitPass(run, order);
    if (!IsOk(status)) {
      // Later passes that ran ahead are stopped, and have written their
      // last line, before OutFile is cut back to the passes before this.
      StopWorkers(run, &workers);
      if (input_bytes == 0 && status.code == kStatusArenaFull) input_bytes = RunInputBytes(run);
      FailPass(run, order, status, input_bytes);
      outcome.status = status;
      outcome.pass_failed = true;
      break;
    }
    const PassState* state = job->state.get();
    PassFigures figures = FiguresOf(state);
    RunEvent done = JobEvent(job, kRunPassDone);
    done.figures = &figures;
    TellRun(run, done);
    outcome.arena_kb += ArenaNeedKb(figures.used_length);
    outcome.distinct_count += figures.stats.distinct_count;
    outcome.last_phrase_count = figures.stats.phrase_count;
    input_bytes = figures.stats.byte_total;
    job->state.reset();
    {
      std::lock_guard<std::mutex> hold(run->lock);
      run->released = order + 1;
      run->changed.notify_all();
    }
  }
  StopWorkers(run, &workers);
  if (caller.holds) {
    std::unique_lock<std::mutex> hold(run->lock);
    StopHolding(run, &caller, &hold);
  }
  return outcome;
}

Status CloseRun(EngineRun* run, const RunSink* sink) {
  // Under OutFile's lock: an interrupt meanwhile waits for the caller's
  // files to be whole, or finds none.
  std::lock_guard<std::shared_timed_mutex> hold(run->out.write_lock);
  Status closed = CloseOutFile(&run->out);
  if (!IsOk(closed)) return closed;
  run->sink = sink;
  RunEvent closing = {};
  closing.kind = kRunClosing;
  return TellRun(run, closing);
}

void FinishRun(EngineRun* run) { ReleaseSwapLock(&run->swap_lock); }

uint32_t RunCurrentPass(const EngineRun* run) { return run->current_pass.load(); }

const char* RunOutFileName(const EngineRun* run) { return run->config.out_file; }

bool RunUsesSwapFile(const EngineRun* run) { return run->config.storage_mode == kSwapMode; }

// Takes lock unless another thread holds it for longer than wait; true
// when taken.
template <typename Lock>
static bool LockWithin(Lock* lock, std::chrono::steady_clock::duration wait) {
  constexpr auto kWaitStep = std::chrono::milliseconds(1);
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock->try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitStep);
  }
  return true;
}

bool HoldRunOutFile(EngineRun* run, std::chrono::steady_clock::duration wait) {
  return LockWithin(&run->out.write_lock, wait);
}

void CutBackRunOutFile(EngineRun* run) { CutBackOutFile(&run->out); }

void RemoveRunSwapFile(EngineRun* run, std::chrono::steady_clock::duration wait) {
  // Held to the end: no pass opens the swap file again once it is gone.
  LockWithin(&run->swap_lock.opening, wait);
  unlink(run->swap_lock.path.c_str());
}
