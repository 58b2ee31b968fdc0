// What a run holds while its passes run: the jobs in pass order, the
// scheduler's counts of who holds memory, the waves, OutFile, the ledger,
// the memory budget and the swap file's lock. Shared by the run's files:
// run_passes.cpp (a pass's steps, the commit in pass order, OutFile),
// run_scheduler.cpp (which pass runs when and where, and memory given back)
// and run_memory.cpp (how many passes fit at once).
//
// Every field below the configuration is under the run's lock unless it
// says otherwise.
#ifndef QUILLFINCH_ENGINE_RUN_STATE_H
#define QUILLFINCH_ENGINE_RUN_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/pass_state.h"
#include "engine/pass_wave.h"
#include "engine/quillfinch_run.h"
#include "engine/run_out_file.h"

struct EngineRun;
struct WaveGate;

// One pass of the run, from its start on a worker to its commit.
struct PassJob {
  uint32_t pass_index;
  size_t order;      // its position in the run's pass order
  EngineRun* run;
  std::unique_ptr<PassState> state;
  Status status;
  bool reserved;     // its range of OutFile is reserved: its place is known
  bool done;         // the worker is finished with it
  bool running;      // on a worker: started, and neither done nor given back
  bool yielding;     // to give its memory back and run again later
  std::atomic<bool> cancel;   // stops the pass: the run ends, or it gives its memory back
  MemoryRefusalHook refusal;  // what its store asks when refused memory
  uint64_t out_length;
  WaveGate* gate;           // the wave it reads in, or null: it reads alone
  uint32_t gate_slot;       // its place among the wave's passes
  bool gate_arrived;        // it came to the wave's gate (set up, or ended)
};

// The passes of a wave that read the input together. Each comes to the
// gate once its store is set up (or once it has ended without reading);
// the wave opens once all have come, and its feed then reads and hashes
// the input once for all of them.
struct WaveGate {
  uint32_t expected;                // passes of the wave
  uint32_t arrived;                 // passes that came to the gate
  PassState* states[kPassCount];    // by slot; null: no reading in the wave
  uint32_t member[kPassCount];      // by slot: its place in the engine's wave
  bool opened;
  bool together;                    // the wave reads together; else each alone
  PassWave* wave;
};

// What a worker holds: the arena it keeps for its next pass, whether it
// counts as holding memory, and what it kept back of the budget for that.
struct WorkerHold {
  SpareArena spare;
  bool holds;
  uint64_t memory_taken;
  uint64_t address_taken;
};

constexpr WorkerHold kHoldingNothing = {{nullptr, 0}, false, 0, 0};

struct EngineRun {
  RunConfig config;
  const RunSink* sink;  // while ExecuteRun runs
  OutFile out;
  WrittenFile written;          // OutFile, as no input may be
  std::string listed_out_file;  // the list's name for OutFile, when it has one
  FileLedger ledger;
  MemoryBudget budget;
  SwapLock swap_lock;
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
  bool waves;           // passes at once read the input together, wave by wave
};

// Tells the run's sink of an event of the pass at order; what it answers.
Status TellRun(EngineRun* run, RunEvent event);
// An event of kind for the pass of job, all else empty.
RunEvent JobEvent(const PassJob* job, RunEventKind kind);

// The figures of a pass, from its state.
PassFigures FiguresOf(const PassState* state);

// run_scheduler.cpp
// Tells the sink that only chosen of asked passes run at once, for want of
// threads (reason: the system's words).
void TellFewerThreads(EngineRun* run, uint32_t chosen, uint64_t asked, const char* reason);
// Under the run's lock: sets *order to the next pass the worker is to run,
// the earliest of those to run again, else the next never started; waits
// (holding nothing) while too many passes hold memory, unless that pass is
// the earliest not done. False when there is none for it.
bool TakeNextJob(EngineRun* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold,
                 size_t* order);
// Under the run's lock, which is let go while the pass runs: runs the pass
// at order that the worker took, to its end or until it gives its memory
// back.
void RunTakenJob(EngineRun* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold,
                 size_t order);
// Under the run's lock, which is let go while the kept arena is freed: the
// worker gives back all it holds.
void StopHolding(EngineRun* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold);
// A worker's passes, one after another; each hands its arena to the next.
void Work(EngineRun* run);
// The passes at once as waves of up to wave_size passes; see the file.
void RunWaves(EngineRun* run, uint32_t wave_size);
// The passes of a wave, spread evenly over as many waves as threads need.
uint32_t WaveSize(uint32_t threads, size_t passes);
// The earliest pass's answer to a store that was refused memory.
MemoryAnswer AnswerRefusal(void* context);

// run_passes.cpp
// One pass on a worker, step by step in the order of a pass.
Status RunJob(EngineRun* run, PassJob* job, size_t order, SpareArena* spare);

// run_memory.cpp
// How many passes run at once (telling the sink when fewer than asked),
// and the budget's counts set to match.
uint32_t SizeRun(EngineRun* run);

#endif
