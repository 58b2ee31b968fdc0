// The driver of a run: it takes OutFile and the swap file, runs the passes
// on workers and commits them in pass order.
//
// Up to as many passes as were asked for and fit into the memory and the
// address space left run at once. A pass that is still refused memory while
// other passes hold theirs does not fail: a later pass gives its memory
// back, forgets what it said, and runs again from its start once memory is
// free; the earliest pass that is not done never waits for a later one, but
// has every later pass give its memory back and tries again. From then on
// fewer passes run at once. So a run fails for want of memory only where
// the earliest pass alone cannot get it, as one pass at a time would.
#include "cli/run_driver.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/console_report.h"
#include "cli/fixed_text.h"
#include "cli/help_screen.h"
#include "cli/out_file.h"
#include "cli/progress_line.h"
#include "cli/run_answers.h"
#include "cli/run_failure.h"
#include "cli/run_options.h"
#include "cli/run_status.h"
#include "common/file_names.h"
#include "engine/quillfinch_engine.h"

// The details of a refused OutFile that is the log or the swap file.
static constexpr auto kLogRole = JoinText("the log ", kLogName);
static constexpr auto kSwapFileRole = JoinText("the swap file ", kSwapFileName);
// Positional arguments: InFile and OutFile alone give no TreeMethod; with
// three, the third is both BufferSize and TreeMethod.
constexpr int kArgumentsWithoutTreeMethod = 2;
constexpr int kArgumentsWithSharedThird = 3;
// What a running pass needs beyond its arena: its share of the hash table
// and its state.
constexpr uint64_t kPassOverheadBytes = UINT64_C(8) << 20;
// The address space a running pass maps beyond its arena: the whole hash
// table, its state, and this for its tally, console text and smaller blocks.
constexpr uint64_t kPassAddressSlack = UINT64_C(4) << 20;
// Under an address-space limit a worker's stack is this large (its deepest
// frames take a few KB), and all threads share one allocator arena; where
// they cannot, each thread maps an allocator heap of this size.
constexpr size_t kLimitedWorkerStack = size_t(256) << 10;
constexpr uint64_t kThreadHeapBytes = UINT64_C(64) << 20;

struct Run;

// One pass of the run, from its start on a worker to its commit.
struct PassJob {
  uint32_t pass_index;
  size_t order;      // its position in the run's pass order
  Run* run;
  PassConsole console;
  std::unique_ptr<PassState> state;
  Status status;
  bool log_opened;   // the pass got as far as opening the log
  bool reserved;     // its range of OutFile is reserved: its place is known
  bool done;         // the worker is finished with it
  bool running;      // on a worker: started, and neither done nor given back
  bool yielding;     // to give its memory back and run again later
  std::atomic<bool> cancel;   // stops the pass: the run ends, or it gives its memory back
  MemoryRefusalHook refusal;  // what its store asks when refused memory
  uint64_t out_length;
  uint64_t progress_bytes;  // input bytes it has shown on the progress line
  struct WaveGate* gate;    // the wave it reads in, or null: it reads alone
  uint32_t gate_slot;       // its place among the wave's passes
  bool gate_arrived;        // it came to the wave's gate (set up, or ended)
};

// The passes of a wave that read the input together. Each comes to the
// gate once its store is set up (or once it has ended without reading);
// the wave opens once all have come, and its feed then reads and hashes
// the input once for all of them. Under the run's lock.
struct WaveGate {
  uint32_t expected;                // passes of the wave
  uint32_t arrived;                 // passes that came to the gate
  PassState* states[kPassCount];    // by slot; null: no reading in the wave
  uint32_t member[kPassCount];      // by slot: its place in the engine's wave
  bool opened;
  bool together;                    // the wave reads together; else each alone
  PassWave* wave;
};

struct Run {
  RunOptions options;
  bool options_accepted;
  CommandLine line;
  OutFile out;
  FileLedger ledger;
  MemoryBudget budget;
  SwapLock swap_lock;
  RunConsole console;
  std::atomic<bool> cancel;
  std::atomic<uint32_t> current_pass;
  std::vector<std::unique_ptr<PassJob>> jobs;
  std::mutex lock;
  std::condition_variable changed;
  size_t next_job;
  std::vector<size_t> restarts;  // passes that gave their memory back, to run again
  size_t failed_order;  // the first pass in pass order that failed: none after it starts
  bool stop;            // the run ends: no more passes are started
  uint32_t allowed;     // passes that may hold memory at once
  uint32_t holding;     // workers that hold memory: a pass's, or an arena kept for the next
  size_t released;      // passes, in pass order, whose state the commit has freed
  uint64_t memory_reserve;   // of the budget's memory, kept by each worker that holds memory
  uint64_t address_reserve;  // of its address space, likewise (under a limit)
  bool shared_heap;     // all threads share one allocator arena
  RunAnswers answers;
  std::unique_ptr<ProgressLine> progress;  // --progress, or null
  WrittenFile written;          // OutFile, as no input may be
  std::string listed_out_file;  // the list's name for OutFile, when it has one
  std::string tree_method_advice;  // a rejected TreeMethod: how to mend the line
  bool waves;           // passes at once read the input together, wave by wave
};

// How to mend a command line whose TreeMethod is rejected: what was read
// as TreeMethod, and what to write instead.
static std::string TreeMethodAdvice(int argument_count, char* const* arguments) {
  static const char kAdd[] = "; add Y (in memory) or Z (in a swap file) as the last argument";
  if (argument_count <= kArgumentsWithoutTreeMethod) return std::string("missing") + kAdd;
  const char* last = arguments[argument_count - 1];
  std::string read = std::string("not one of y, Y, z, Z ('") + last + "'";
  bool numeric = last[0] == '+' || last[0] == '-' || isdigit(static_cast<unsigned char>(last[0])) != 0;
  if (argument_count == kArgumentsWithSharedThird && numeric) {
    read += ", read as both BufferSize and TreeMethod";
  }
  return read + ")" + kAdd;
}

// A pass's report sink with a progress line: the bytes it reads go to the
// line, everything else to its console.
struct ProgressSink {
  ReportSink console;
  ProgressLine* line;
  PassJob* job;
};

static void ReportWithProgress(void* context, const ReportEvent& event) {
  ProgressSink* sink = static_cast<ProgressSink*>(context);
  if (event.kind == kReportInputRead) {
    sink->job->progress_bytes += event.value;
    ProgressRead(sink->line, event.value);
    return;
  }
  Report(&sink->console, event);
}

static PassConfig ConfigOf(Run* run, PassJob* job, SpareArena* spare) {
  PassConfig config;
  config.pass_index = job->pass_index;
  config.in_file = run->options.in_file;
  config.store.mode = run->options.storage_mode;
  config.store.buffer_size_kb = run->options.buffer_size_kb;
  config.store.self_sizing = run->line.buffer_size_auto;
  config.store.budget = &run->budget;
  config.store.swap_lock = &run->swap_lock;
  config.store.spare = spare;
  config.store.refusal = &job->refusal;
  config.counted = run->options.counted;
  config.ledger = &run->ledger;
  config.cancel = &job->cancel;
  config.tallies = WantsAnswers(run->line);
  config.top_limit = run->line.top;
  config.range = run->line.range;
  config.out_file = run->written;
  return config;
}

// Waits, once the job's reading has ended, until every earlier pass has
// reserved its range of OutFile; returns false when an earlier pass failed,
// so that this one's lines would be thrown away. Sets *offset to where its
// lines go, after the lines of every earlier pass, and reserves them there:
// the ranges are reserved in pass order, so a disk that fills ends the run
// at the pass at which one pass at a time would end it.
static bool WaitForPlace(Run* run, PassJob* job, size_t order, uint64_t* offset) {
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

// Whether every pass before the one at order is done: that pass is the
// earliest that is not. Under the run's lock.
static bool IsEarliest(const Run* run, size_t order) {
  for (size_t earlier = 0; earlier < order; earlier++) {
    if (!run->jobs[earlier]->done) return false;
  }
  return true;
}

// The answer to a pass's store that was refused memory. A later pass gives
// up at once, and fewer passes run at once from now on; it forgets what it
// said now, while an earlier pass is still running, so that none of it is
// ever printed. The earliest pass has every other pass give its memory
// back, waits until they have and the passes before it are freed, and
// tries again; alone, its refusal stands.
static MemoryAnswer AnswerRefusal(void* context) {
  PassJob* job = static_cast<PassJob*>(context);
  Run* run = job->run;
  std::unique_lock<std::mutex> hold(run->lock);
  if (job->yielding) return kMemoryGiveUp;
  if (run->cancel.load()) return kMemoryRefused;
  if (!IsEarliest(run, job->order)) {
    uint32_t others = run->holding - 1;
    uint32_t fewer = std::min(run->allowed - 1, others);
    run->allowed = fewer > 0 ? fewer : 1;
    job->yielding = true;
    ResetPassConsole(&job->console);
    if (run->waves) {
      // The later passes of its wave would wait for its place until a
      // later wave, which waits for them: they give their memory back too.
      for (const std::unique_ptr<PassJob>& other : run->jobs) {
        if (other->order <= job->order || !other->running) continue;
        other->yielding = true;
        other->cancel.store(true);
      }
      run->changed.notify_all();
    }
    return kMemoryGiveUp;
  }
  bool others_hold = run->holding > 1;
  if (!others_hold && run->released >= job->order) return kMemoryRefused;
  if (others_hold) {
    run->allowed = 1;
    for (const std::unique_ptr<PassJob>& other : run->jobs) {
      if (other.get() == job || !other->running) continue;
      other->yielding = true;
      other->cancel.store(true);
    }
    run->changed.notify_all();
  }
  run->changed.wait(hold, [run, job] {
    return run->cancel.load() || (run->holding <= 1 && run->released >= job->order);
  });
  return kMemoryTryAgain;
}

// The reading of a pass: alone, or in its wave. A pass of a wave comes to
// the wave's gate with its store set up and waits for the wave to open;
// given its memory back meanwhile, it leaves the gate again.
static Status ReadInput(Run* run, PassJob* job, PassState* state, const ReportSink* sink) {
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

// One pass on a worker, step by step in the order of a pass; any failure
// ends it with its status, which the commit reports.
static Status RunJob(Run* run, PassJob* job, size_t order, SpareArena* spare) {
  PassConsole* console = &job->console;
  SayPassHeader(console, job->pass_index);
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
  SayListLength(console, state->list_length);
  FILE* log = fopen(kLogName, "a+");
  if (log == nullptr) return MakeRunStatus(kRunLogCannotOpen, kLogName, errno, nullptr);
  fclose(log);
  job->log_opened = true;
  if (!run->options_accepted) {
    return MakeRunStatus(kRunTreeMethodRejected, nullptr, 0, run->tree_method_advice.c_str());
  }

  ReportSink sink = ConsoleSink(console);
  ProgressSink progress = {sink, run->progress.get(), job};
  if (run->progress) sink = ReportSink{&progress, ReportWithProgress};
  status = SetUpPassStore(state, &sink);
  if (!IsOk(status)) return status;
  LogReportHeader(console);
  status = ReadInput(run, job, state, &sink);
  if (!IsOk(status)) return status;
  SayReadingLines(console, &state->stats, ElapsedSeconds(state->reading_start, state->reading_end));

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
  SayShakingTime(console, ElapsedSeconds(state->shaking_start, state->shaking_end));
  LogPassReport(console, &state->stats, state->store.buffer_size_kb, UsedLength(&state->store));
  return ReleasePass(state);
}

// Under the run's lock: the pass is done with status.
static void FinishJob(Run* run, PassJob* job, Status status) {
  job->status = status;
  job->done = true;
  job->running = false;
  if (!IsOk(status) && job->order < run->failed_order) run->failed_order = job->order;
  run->changed.notify_all();
}

// What a worker holds: the arena it keeps for its next pass, whether it
// counts as holding memory, and what it kept back of the budget for that.
struct WorkerHold {
  SpareArena spare;
  bool holds;
  uint64_t memory_taken;
  uint64_t address_taken;
};

// Takes up to bytes from a count of the budget; returns what it took.
static uint64_t TakeReserve(std::atomic<uint64_t>* count, uint64_t bytes) {
  uint64_t available = count->load();
  uint64_t taken;
  do {
    taken = available < bytes ? available : bytes;
  } while (!count->compare_exchange_weak(available, available - taken));
  return taken;
}

// Under the run's lock: the worker starts to hold memory.
static void StartHolding(Run* run, WorkerHold* worker) {
  worker->holds = true;
  run->holding++;
  worker->memory_taken = TakeReserve(&run->budget.available, run->memory_reserve);
  worker->address_taken = 0;
  if (run->budget.address_space.load() != kNoAddressSpaceLimit) {
    worker->address_taken = TakeReserve(&run->budget.address_space, run->address_reserve);
  }
}

// Under the run's lock, which is let go while the kept arena is freed: the
// worker gives back all it holds.
static void StopHolding(Run* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold) {
  hold->unlock();
  ReleaseSpareArena(&worker->spare);
  hold->lock();
  worker->holds = false;
  run->holding--;
  run->budget.available.fetch_add(worker->memory_taken);
  if (worker->address_taken > 0) run->budget.address_space.fetch_add(worker->address_taken);
  run->changed.notify_all();
}

// Under the run's lock: sets *order to the next pass the worker is to run,
// the earliest of those to run again, else the next never started; waits
// (holding nothing) while too many passes hold memory, unless that pass is
// the earliest not done. False when there is none for it.
static bool TakeNextJob(Run* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold,
                        size_t* order) {
  for (;;) {
    if (run->stop) return false;
    std::vector<size_t>::iterator again = std::min_element(run->restarts.begin(), run->restarts.end());
    size_t next = again != run->restarts.end() ? *again : run->next_job;
    if (next >= run->jobs.size() || next >= run->failed_order) return false;
    uint32_t others = run->holding - (worker->holds ? 1 : 0);
    if (others < run->allowed || IsEarliest(run, next)) {
      if (again != run->restarts.end()) {
        run->restarts.erase(again);
      } else {
        run->next_job++;
      }
      if (!worker->holds) StartHolding(run, worker);
      *order = next;
      return true;
    }
    if (worker->holds) {
      StopHolding(run, worker, hold);
      continue;
    }
    run->changed.wait(*hold);
  }
}

// Under the run's lock: a pass that gives its memory back. All it took is
// freed, what it said and logged is forgotten, and it waits to run again
// from its start.
static void GiveBack(Run* run, PassJob* job, WorkerHold* worker, std::unique_lock<std::mutex>* hold) {
  hold->unlock();
  job->state.reset();
  hold->lock();
  if (run->progress) ProgressForget(run->progress.get(), job->progress_bytes);
  ResetPassConsole(&job->console);
  job->status = OkStatus();
  job->log_opened = false;
  job->reserved = false;
  job->out_length = 0;
  job->progress_bytes = 0;
  job->running = false;
  job->yielding = false;
  run->restarts.push_back(job->order);
  StopHolding(run, worker, hold);
}

// Under the run's lock, which is let go while the pass runs: runs the pass
// at order that the worker took, to its end or until it gives its memory
// back.
static void RunTakenJob(Run* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold, size_t order) {
  PassJob* job = run->jobs[order].get();
  job->running = true;
  job->yielding = false;
  job->cancel.store(false);
  hold->unlock();
  Status status = RunJob(run, job, order, &worker->spare);
  if (job->state) ReleasePass(job->state.get());
  hold->lock();
  if (job->gate != nullptr && !job->gate_arrived) {
    job->gate->arrived++;  // ended before its reading: the wave opens without it
    job->gate_arrived = true;
    run->changed.notify_all();
  }
  if (job->yielding) {
    GiveBack(run, job, worker, hold);
  } else {
    FinishJob(run, job, status);
  }
}

// A worker's passes, one after another; each hands its arena to the next.
static void Work(Run* run) {
  WorkerHold worker = {{nullptr, 0}, false, 0, 0};
  std::unique_lock<std::mutex> hold(run->lock);
  size_t order;
  while (TakeNextJob(run, &worker, &hold, &order)) RunTakenJob(run, &worker, &hold, order);
  if (worker.holds) StopHolding(run, &worker, &hold);
}

// A pass of a wave on a thread of its own.
static void WorkInWave(Run* run, WorkerHold* worker, size_t order) {
  std::unique_lock<std::mutex> hold(run->lock);
  RunTakenJob(run, worker, &hold, order);
}

// Under the run's lock, which is let go while the wave reads: opens the
// wave (in *wave) once every pass of it has come to its gate, and feeds it
// on this thread. Passes that cannot read together read alone.
static void FeedWave(Run* run, WaveGate* gate, std::unique_ptr<PassWave>* wave,
                     std::unique_lock<std::mutex>* hold) {
  run->changed.wait(*hold, [gate] { return gate->arrived == gate->expected; });
  PassState* states[kPassCount];
  uint32_t count = 0;
  for (uint32_t slot = 0; slot < gate->expected; slot++) {
    if (gate->states[slot] == nullptr) continue;
    gate->member[slot] = count;
    states[count++] = gate->states[slot];
  }
  if (count > 1) wave->reset(new (std::nothrow) PassWave);
  gate->together = *wave && IsOk(OpenPassWave(wave->get(), states, count));
  if (!gate->together) wave->reset();
  gate->wave = wave->get();
  gate->opened = true;
  run->changed.notify_all();
  if (!gate->together) return;
  hold->unlock();
  FeedPassWave(gate->wave);
  hold->lock();
}

// The passes at once as waves: each wave takes up to wave_size passes (as
// many as may hold memory), in pass order, those to run again first; its
// passes run on threads of their own and read the input together, fed by
// this thread; the next wave starts once every pass of this one has ended.
// Each place of a wave hands its arena to the pass in that place of the
// next.
static void RunWaves(Run* run, uint32_t wave_size) {
  std::vector<WorkerHold> places(wave_size, WorkerHold{{nullptr, 0}, false, 0, 0});
  std::unique_lock<std::mutex> hold(run->lock);
  for (;;) {
    uint32_t size = std::min(wave_size, run->allowed);
    for (uint32_t place = size; place < wave_size; place++) {
      if (places[place].holds) StopHolding(run, &places[place], &hold);
    }
    std::vector<size_t> orders;
    size_t order;
    while (orders.size() < size && TakeNextJob(run, &places[orders.size()], &hold, &order)) {
      orders.push_back(order);
    }
    if (orders.empty()) break;
    WaveGate gate;
    gate.expected = static_cast<uint32_t>(orders.size());
    gate.arrived = 0;
    gate.opened = false;
    gate.together = false;
    gate.wave = nullptr;
    for (uint32_t slot = 0; slot < kPassCount; slot++) gate.states[slot] = nullptr;
    for (uint32_t slot = 0; slot < gate.expected; slot++) {
      PassJob* job = run->jobs[orders[slot]].get();
      job->gate = &gate;
      job->gate_slot = slot;
      job->gate_arrived = false;
    }
    std::vector<std::thread> threads;
    for (uint32_t slot = 0; slot < gate.expected; slot++) {
      try {
        threads.emplace_back(WorkInWave, run, &places[slot], orders[slot]);
      } catch (const std::system_error& error) {
        // No more threads: the passes not started run again later, and
        // fewer run at once from now on.
        fprintf(stderr, "quillfinch: running %lu passes at once, not %lu: no more threads can be "
                "started (%s)\n", static_cast<unsigned long>(slot > 1 ? slot : 1),
                static_cast<unsigned long>(gate.expected), error.what());
        for (uint32_t rest = slot; rest < gate.expected; rest++) {
          run->jobs[orders[rest]]->gate = nullptr;
          run->restarts.push_back(orders[rest]);
          if (places[rest].holds) StopHolding(run, &places[rest], &hold);
        }
        gate.expected = slot;
        run->allowed = slot > 1 ? slot : 1;
        break;
      }
    }
    if (threads.empty()) {
      // Not even one: the earliest runs on this thread, alone.
      std::vector<size_t>::iterator again = std::min_element(run->restarts.begin(), run->restarts.end());
      size_t earliest = *again;
      run->restarts.erase(again);
      if (!places[0].holds) StartHolding(run, &places[0]);
      RunTakenJob(run, &places[0], &hold, earliest);
      continue;
    }
    std::unique_ptr<PassWave> wave;
    FeedWave(run, &gate, &wave, &hold);
    hold.unlock();
    for (std::thread& thread : threads) thread.join();
    if (wave) ClosePassWave(wave.get());
    hold.lock();
    for (uint32_t slot = 0; slot < gate.expected; slot++) run->jobs[orders[slot]]->gate = nullptr;
  }
  for (WorkerHold& place : places) {
    if (place.holds) StopHolding(run, &place, &hold);
  }
}

// The passes of a wave: as many waves as the thread count needs, and the
// passes spread evenly over them (32 passes on 15 threads: waves of 11,
// 11 and 10), so that the last wave is not a small one alone.
static uint32_t WaveSize(uint32_t threads, size_t passes) {
  size_t waves = (passes + threads - 1) / threads;
  return static_cast<uint32_t>((passes + waves - 1) / waves);
}

// Whether passes at once read the input together; QUILLFINCH_WAVES=0 has
// each read it alone (for measuring the two side by side).
static bool WavesWanted() {
  const char* wanted = getenv("QUILLFINCH_WAVES");
  return wanted == nullptr || strcmp(wanted, "0") != 0;
}

// Appends a pass's log text to the log.
static Status AppendLog(const std::string& text) {
  FILE* log = fopen(kLogName, "a+");
  if (log == nullptr) return MakeRunStatus(kRunLogCannotOpen, kLogName, errno, nullptr);
  errno = 0;
  bool failed = fwrite(text.data(), 1, text.size(), log) != text.size();
  failed = fflush(log) != 0 || ferror(log) || failed;
  int error = errno;
  if (fclose(log) != 0 || failed) {
    return MakeRunStatus(kRunLogCannotWrite, kLogName, error != 0 ? error : errno, "write failed");
  }
  return OkStatus();
}

// Ends the run on the failure of a pass (or of its commit).
static int FailPass(Run* run, PassJob* job, const Status& status, uint64_t input_bytes) {
  FailureScene scene = {&job->console, job->state.get(), input_bytes};
  int exit_code = ReportFailure(status, scene);
  if (job->log_opened && !job->console.log.empty()) AppendLog(job->console.log);
  CutBackOutFile(&run->out);
  return exit_code;
}

// Under an address-space limit every thread's mappings count: workers get
// small stacks, and all threads share one allocator arena instead of
// mapping a heap each (the GNU C library's allocator does that). Sets
// run->shared_heap.
static void PrepareForAddressSpaceLimit(Run* run) {
#ifdef __GLIBC__
  run->shared_heap = false;
#else
  run->shared_heap = true;
#endif
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
#ifdef __GLIBC__
  run->shared_heap = mallopt(M_ARENA_MAX, 1) == 1;
#endif
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kLimitedWorkerStack) == 0) {
    pthread_setattr_default_np(&attributes);
  }
  pthread_attr_destroy(&attributes);
}

// The address space a new thread maps: its stack and guard page, and its
// allocator heap unless the threads share one.
static uint64_t ThreadAddressCost(const Run* run) {
  size_t stack = size_t(8) << 20;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return stack + page + (run->shared_heap ? 0 : kThreadHeapBytes);
}

// The address space a wave maps while it reads: its state and its ring.
static uint64_t WaveAddressCost() {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t bytes = sizeof(PassWave) + uint64_t(kWaveRingEntries) * sizeof(WaveEntry);
  return (bytes + page - 1) / page * page;
}

// The address space a running pass maps beyond its arena.
static uint64_t PassAddressOverhead() { return kHashBlockBytes + sizeof(PassState) + kPassAddressSlack; }

// What the process may still map under its address-space limit: the limit
// less what it maps already; kNoAddressSpaceLimit without a limit.
static uint64_t AddressSpaceLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoAddressSpaceLimit;
  uint64_t mapped = 0;
  FILE* status = fopen("/proc/self/status", "r");
  if (status != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr) {
      unsigned long long value;
      if (sscanf(line, "VmSize: %llu kB", &value) == 1) mapped = value * 1024;
    }
    fclose(status);
  }
  uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > mapped ? cap - mapped : 0;
}

static uint64_t MemoryAvailable() {
  FILE* info = fopen("/proc/meminfo", "r");
  uint64_t kb = 0;
  if (info != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, info) != nullptr) {
      unsigned long long value;
      if (sscanf(line, "MemAvailable: %llu kB", &value) == 1) kb = value;
    }
    fclose(info);
  }
  if (kb == 0) {
    return static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  return kb * 1024;
}

// How many passes run at once: as asked, in memory mode only, no more than
// there are passes, and no more than the memory available and the address
// space left hold. A self-sizing arena counts at its starting size.
static uint32_t PassesAtOnce(Run* run, uint64_t available, uint64_t address_left) {
  uint32_t threads = run->line.threads;
  if (threads == 0) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    threads = cores > 0 ? static_cast<uint32_t>(cores) : 1;
  }
  if (!run->options_accepted || run->options.storage_mode != kMemoryMode) threads = 1;
  if (threads > run->jobs.size()) threads = static_cast<uint32_t>(run->jobs.size());
  if (threads <= 1) return threads < 1 ? 1 : threads;
  int32_t arena_kb = run->line.buffer_size_auto ? kMinBufferSizeKb : run->options.buffer_size_kb;
  uint64_t arena = static_cast<uint64_t>(arena_kb) * 1024 + kMemoryArenaOverhead;
  uint64_t fit = available / (arena + kPassOverheadBytes);
  bool address_binds = false;
  if (address_left != kNoAddressSpaceLimit) {
    uint64_t fit_address = address_left / (arena + PassAddressOverhead() + ThreadAddressCost(run));
    address_binds = fit_address < fit;
    if (address_binds) fit = fit_address;
  }
  if (fit < threads) {
    uint32_t chosen = fit < 1 ? 1 : static_cast<uint32_t>(fit);
    fprintf(stderr,
            "quillfinch: running %lu passes at once, not %lu: %lu arenas of %ld KB do not fit "
            "in the %llu MB of %s\n",
            static_cast<unsigned long>(chosen), static_cast<unsigned long>(threads),
            static_cast<unsigned long>(threads), static_cast<long>(arena_kb),
            static_cast<unsigned long long>((address_binds ? address_left : available) >> 20),
            address_binds ? "address space left" : "memory available");
    threads = chosen;
  }
  return threads;
}

// Appends a pass's log report, counts its lines as committed and names the
// next pass as the one the run is in, in one step under OutFile's write
// lock, which an interrupt takes before it cuts OutFile back: so the log
// holds the reports of exactly the passes OutFile keeps, and the
// interrupt's message matches what the cut back leaves. A report that
// cannot be written leaves the pass uncommitted.
static Status CommitPass(Run* run, size_t order) {
  std::lock_guard<std::shared_timed_mutex> hold(run->out.write_lock);
  Status logged = AppendLog(run->jobs[order]->console.log);
  if (!IsOk(logged)) return logged;
  run->out.committed.fetch_add(run->jobs[order]->out_length);
  run->current_pass.store(order + 1 < run->jobs.size() ? run->jobs[order + 1]->pass_index
                                                       : kEveryPassCommitted);
  return OkStatus();
}

// Stops the workers: no pass is started any more, running ones end at
// their next check; returns once every worker has ended.
static void StopWorkers(Run* run, std::vector<std::thread>* workers) {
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

// Runs the passes and commits them in pass order; returns the exit code.
static int RunPasses(Run* run, RunTotals* totals, uint64_t* last_phrase_count) {
  uint64_t available = MemoryAvailable();
  uint64_t address_left = AddressSpaceLeft();
  uint32_t threads = PassesAtOnce(run, available, address_left);
  // Each worker that holds memory keeps back its pass's share of the
  // budget. Under a limit, the address space that the most threads a run
  // can have map for themselves (a thread per pass and the one that leads
  // the waves) and a wave's ring are kept back as well, whatever their
  // number, so that one pass alone may grow as far at every thread count.
  run->budget.available.store(available);
  run->memory_reserve = kPassOverheadBytes;
  run->address_reserve = PassAddressOverhead();
  uint64_t threads_cost = (kPassCount + 1) * ThreadAddressCost(run) + WaveAddressCost();
  run->budget.address_space.store(address_left == kNoAddressSpaceLimit ? kNoAddressSpaceLimit
                                  : address_left > threads_cost ? address_left - threads_cost
                                                                : 0);
  run->allowed = threads;

  // One pass at a time runs on this thread: a run that starts no thread
  // maps no thread's stack or allocator heap. Passes at once run as waves,
  // led by one thread of their own.
  bool inline_passes = threads == 1;
  run->waves = !inline_passes && WavesWanted();
  WorkerHold caller = {{nullptr, 0}, false, 0, 0};
  std::vector<std::thread> workers;
  if (run->waves) {
    try {
      workers.emplace_back(RunWaves, run, WaveSize(threads, run->jobs.size()));
    } catch (const std::system_error&) {
      run->waves = false;
      inline_passes = true;
    }
  }
  for (uint32_t i = 0; i < threads && !inline_passes && !run->waves; i++) {
    try {
      workers.emplace_back(Work, run);
    } catch (const std::system_error& error) {
      // No more threads to be had (an address-space or process limit):
      // the passes run on the workers started, or the run ends as one
      // whose memory cannot be had.
      if (workers.empty()) {
        return ReportFailure(MakeStatus(kStatusAllocationDenied, nullptr, error.code().value(),
                                        "cannot start a thread"),
                             FailureScene{nullptr, nullptr, 0});
      }
      fprintf(stderr, "quillfinch: running %lu passes at once, not %lu: no more threads can be "
              "started (%s)\n", static_cast<unsigned long>(workers.size()),
              static_cast<unsigned long>(threads), error.what());
      break;
    }
  }

  uint64_t input_bytes = 0;
  int exit_code = kExitDone;
  for (size_t order = 0; order < run->jobs.size(); order++) {
    PassJob* job = run->jobs[order].get();
    run->current_pass.store(job->pass_index);
    MakeLive(&run->console, &job->console);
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
      if (input_bytes == 0 && status.code == kStatusArenaFull) {
        input_bytes = ListedInputBytes(run->options.in_file);
      }
      exit_code = FailPass(run, job, status, input_bytes);
      for (size_t later = order + 1; later < run->jobs.size(); later++) {
        DropHeldText(&run->jobs[later]->console);
      }
      break;
    }
    SayPassDone(&job->console);
    const PassState* state = job->state.get();
    if (WantsAnswers(run->line)) CollectPassAnswers(&run->answers, state);
    if (run->progress) ProgressPassDone(run->progress.get(), job->progress_bytes);
    totals->arena_kb += ArenaNeedKb(UsedLength(&state->store));
    totals->distinct_count += state->stats.distinct_count;
    *last_phrase_count = state->stats.phrase_count;
    input_bytes = state->stats.byte_total;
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
  if (exit_code != kExitDone) return exit_code;

  // OutFile is closed, and the answers written, under OutFile's lock: an
  // interrupt meanwhile waits for them to be whole, or finds none.
  Status closed, written = OkStatus();
  {
    std::lock_guard<std::shared_timed_mutex> hold(run->out.write_lock);
    closed = CloseOutFile(&run->out);
    if (IsOk(closed) && WantsAnswers(run->line)) written = WriteRunAnswers(&run->answers);
  }
  if (!IsOk(closed)) return ReportFailure(closed, FailureScene{nullptr, nullptr, 0});
  if (!IsOk(written)) return ReportFailure(written, FailureScene{nullptr, nullptr, 0});
  return kExitDone;
}

// Whether OutFile is one of the run's other files, by name or by the file
// a name leads to; a status that names the one it is, or Ok.
static Status OutFileRole(const Run* run) {
  const char* out = run->options.out_file;
  if (NamesSameFile(out, kLogName)) return MakeRunStatus(kRunOutFileIsRunFile, out, 0, kLogRole.c_str());
  if (NamesSameFile(out, run->options.in_file)) return MakeRunStatus(kRunOutFileIsRunFile, out, 0, "the list file");
  if (run->options.storage_mode == kSwapMode && NamesSameFile(out, kSwapFileName)) {
    return MakeRunStatus(kRunOutFileIsRunFile, out, 0, kSwapFileRole.c_str());
  }
  // The console as a regular file: its text would be written over by lines.
  // (A terminal or /dev/null takes both in turn and loses nothing.)
  struct stat named;
  if (stat(out, &named) == 0 && S_ISREG(named.st_mode)) {
    struct stat stream;
    if (fstat(STDOUT_FILENO, &stream) == 0 && stream.st_dev == named.st_dev && stream.st_ino == named.st_ino) {
      return MakeRunStatus(kRunOutFileIsRunFile, out, 0, "the console (standard output)");
    }
    if (fstat(STDERR_FILENO, &stream) == 0 && stream.st_dev == named.st_dev && stream.st_ino == named.st_ino) {
      return MakeRunStatus(kRunOutFileIsRunFile, out, 0, "standard error");
    }
  }
  return OkStatus();
}

// The checks and steps before the first pass: OutFile and the swap file
// are taken, in that order of what may refuse the run, before OutFile is
// emptied, so that a refused run changes nothing. OutFile is never one of
// the run's other files, nor an input. A run whose TreeMethod is rejected
// only learns whether OutFile can be made: its first pass refuses it, and
// OutFile stays as it was.
static int PrepareRun(Run* run) {
  const FailureScene none = {nullptr, nullptr, 0};
  if (run->options_accepted) {
    Status role = OutFileRole(run);
    if (!IsOk(role)) return ReportFailure(role, none);
  }
  if (run->options_accepted && run->options.storage_mode == kSwapMode) {
    Status locked = TakeSwapLock(&run->swap_lock);
    if (!IsOk(locked)) return ReportFailure(locked, none);
  }
  Status opened = OpenOutFile(&run->out, run->options.out_file);
  if (!IsOk(opened)) return ReportFailure(opened, none);
  if (!run->options_accepted) {
    DiscardOutFile(&run->out);
    return kExitDone;
  }
  if (run->out.positioned) {
    run->written = WrittenFile{true, run->out.device, run->out.inode, run->options.out_file};
    FindWrittenFileInList(run->options.in_file, run->written, &run->listed_out_file);
    if (!run->listed_out_file.empty()) {
      DiscardOutFile(&run->out);
      return ReportFailure(MakeStatus(kStatusInputIsOutFile, run->listed_out_file.c_str(), 0,
                                      run->options.out_file),
                           none);
    }
  }
  Status emptied = EmptyOutFile(&run->out);
  if (!IsOk(emptied)) return ReportFailure(emptied, none);
  Status removed = RemoveStaleAnswers(run->line);
  if (!IsOk(removed)) return ReportFailure(removed, none);
  return kExitDone;
}

static void ChooseJobs(Run* run) {
  for (uint32_t pass_index = 0; pass_index < kPassCount; pass_index++) {
    if ((run->line.passes >> pass_index & 1u) == 0) continue;
    std::unique_ptr<PassJob> job(new PassJob);
    job->pass_index = pass_index;
    job->order = run->jobs.size();
    job->run = run;
    InitPassConsole(&job->console, &run->console, static_cast<uint32_t>(run->jobs.size()));
    job->status = OkStatus();
    job->log_opened = false;
    job->reserved = false;
    job->done = false;
    job->running = false;
    job->yielding = false;
    job->cancel.store(false);
    job->refusal = MemoryRefusalHook{AnswerRefusal, job.get()};
    job->out_length = 0;
    job->progress_bytes = 0;
    job->gate = nullptr;
    job->gate_slot = 0;
    job->gate_arrived = false;
    run->jobs.push_back(std::move(job));
  }
}

// The passes, the run totals and the last line, while interrupts and the
// console are watched; returns the exit code.
static int RunWatched(Run* run, int64_t run_start) {
  RunTotals totals = {0, 0};
  uint64_t last_phrase_count = 0;
  if (run->line.progress) {
    run->progress.reset(new ProgressLine);
    StartProgressLine(run->progress.get(), static_cast<uint32_t>(run->jobs.size()),
                      ListedInputBytes(run->options.in_file));
  }
  int exit_code = RunPasses(run, &totals, &last_phrase_count);
  if (run->progress) StopProgressLine(run->progress.get());
  if (exit_code != kExitDone) return exit_code;
  int64_t run_end = NowSeconds();
  PrintRunTotals(&totals, last_phrase_count, ElapsedSeconds(run_start, run_end));
  SayRunDone();
  int error = 0;
  FlushConsole(&error);  // a console that failed ends the run as an interrupt does
  ReleaseSwapLock(&run->swap_lock);
  return kExitDone;
}

// The exit code of a run that ends before its passes, once its console text
// is flushed: a success whose console could not take it is not one.
static int ConsoleExit(int exit_code) {
  int error = 0;
  if (!FlushConsole(&error) && exit_code == kExitDone) return ReportLostConsole(error);
  return exit_code;
}

int RunQuillfinch(int argc, char** argv) {
  OpenClosedStandardStreams();
  IgnoreBrokenPipes();
  std::unique_ptr<Run> run(new Run);
  std::string error;
  if (!ParseCommandLine(argc, argv, &run->line, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return kExitFailure;
  }
  if (run->line.version) {
    PrintVersion();
    return ConsoleExit(kExitDone);
  }
  // Result files are checked against the run's other files before anything
  // is printed, as a bad option is.
  if (!run->line.help && ArgumentCountAccepted(run->line.argument_count) &&
      !CheckAnswerFiles(run->line, run->line.arguments[0], run->line.arguments[1], kLogName,
                        &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return kExitFailure;
  }
  if (run->line.quiet && !run->line.help) {
    const char* out_file = run->line.argument_count >= 2 ? run->line.arguments[1] : nullptr;
    if (!SilenceConsole(out_file, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return kExitFailure;
    }
  }
  PrintBanner();
  if (run->line.help) {
    PrintHelpScreen();
    PrintOptionsHelp();
    return ConsoleExit(kExitDone);
  }
  int argument_count = run->line.argument_count;
  if (!ArgumentCountAccepted(argument_count)) {
    PrintHelpScreen();
    return kExitFailure;
  }
  char* const* arguments = run->line.arguments;
  run->options_accepted = ResolveRunOptions(argument_count, arguments, &run->options);
  if (!run->options_accepted) run->tree_method_advice = TreeMethodAdvice(argument_count, arguments);
  if (run->line.buffer_size_given && !run->line.buffer_size_auto) {
    run->options.buffer_size_kb = run->line.buffer_size_kb;
  }
  InitRunAnswers(&run->answers, &run->line, argc, argv);
  run->out.descriptor = -1;
  run->written = WrittenFile{false, 0, 0, nullptr};
  run->swap_lock.descriptor = -1;
  run->cancel.store(false);
  run->current_pass.store(0);
  run->console.live_order = 0;
  run->next_job = 0;
  run->stop = false;
  run->allowed = 1;
  run->holding = 0;
  run->released = 0;
  run->memory_reserve = 0;
  run->address_reserve = 0;
  run->shared_heap = false;
  run->waves = false;
  ChooseJobs(run.get());
  run->failed_order = run->jobs.size();
  if (!run->jobs.empty()) run->current_pass.store(run->jobs[0]->pass_index);

  int64_t run_start = NowSeconds();
  int prepared = PrepareRun(run.get());
  if (prepared != kExitDone) return prepared;
  bool swap_mode = run->options_accepted && run->options.storage_mode == kSwapMode;
  PrepareForAddressSpaceLimit(run.get());  // before the watcher's thread starts
  WatchForInterrupts(&run->out, &run->current_pass, swap_mode ? &run->swap_lock : nullptr);
  WatchConsoleWrites(EndOnLostConsole);
  int exit_code = RunWatched(run.get(), run_start);
  WatchConsoleWrites(nullptr);
  EndWatching();  // the run's state goes from here on
  return exit_code;
}
