// The scheduler of a run's passes: which pass runs when, on which thread,
// and what happens when memory runs short.
//
// Up to as many passes as were asked for and fit into the memory and the
// address space left run at once. A pass that is still refused memory while
// other passes hold theirs does not fail: a later pass gives its memory
// back, forgets what it said, and runs again from its start once memory is
// free; the earliest pass that is not done never waits for a later one, but
// has every later pass give its memory back and tries again. From then on
// fewer passes run at once. So a run fails for want of memory only where
// the earliest pass alone cannot get it, as one pass at a time would.
//
// Passes at once run as waves: a leading thread takes up to a wave's
// passes, starts a thread for each, and feeds their reading once every one
// has set up its store; the next wave starts once all of them have ended.
#include <algorithm>
#include <system_error>

#include "engine/quillfinch_engine.h"
#include "engine/run_state.h"

void TellFewerThreads(EngineRun* run, uint32_t chosen, uint64_t asked, const char* reason) {
  RunEvent event = {};
  event.kind = kRunFewerPasses;
  event.value = chosen;
  event.asked = asked;
  event.reason = kFewerForThreads;
  event.detail = reason;
  TellRun(run, event);
}

// Whether every pass before the one at order is done: that pass is the
// earliest that is not. Under the run's lock.
static bool IsEarliest(const EngineRun* run, size_t order) {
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
MemoryAnswer AnswerRefusal(void* context) {
  PassJob* job = static_cast<PassJob*>(context);
  EngineRun* run = job->run;
  std::unique_lock<std::mutex> hold(run->lock);
  if (job->yielding) return kMemoryGiveUp;
  if (run->cancel.load()) return kMemoryRefused;
  if (!IsEarliest(run, job->order)) {
    uint32_t others = run->holding - 1;
    uint32_t fewer = std::min(run->allowed - 1, others);
    run->allowed = fewer > 0 ? fewer : 1;
    job->yielding = true;
    TellRun(run, JobEvent(job, kRunPassForget));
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

// Under the run's lock: the pass is done with status.
static void FinishJob(EngineRun* run, PassJob* job, Status status) {
  job->status = status;
  job->done = true;
  job->running = false;
  if (!IsOk(status) && job->order < run->failed_order) run->failed_order = job->order;
  run->changed.notify_all();
}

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
static void StartHolding(EngineRun* run, WorkerHold* worker) {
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
void StopHolding(EngineRun* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold) {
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
bool TakeNextJob(EngineRun* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold,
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
static void GiveBack(EngineRun* run, PassJob* job, WorkerHold* worker, std::unique_lock<std::mutex>* hold) {
  hold->unlock();
  job->state.reset();
  hold->lock();
  TellRun(run, JobEvent(job, kRunPassForget));
  job->status = OkStatus();
  job->reserved = false;
  job->out_length = 0;
  job->running = false;
  job->yielding = false;
  run->restarts.push_back(job->order);
  StopHolding(run, worker, hold);
}

// Under the run's lock, which is let go while the pass runs: runs the pass
// at order that the worker took, to its end or until it gives its memory
// back.
void RunTakenJob(EngineRun* run, WorkerHold* worker, std::unique_lock<std::mutex>* hold, size_t order) {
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
void Work(EngineRun* run) {
  WorkerHold worker = kHoldingNothing;
  std::unique_lock<std::mutex> hold(run->lock);
  size_t order;
  while (TakeNextJob(run, &worker, &hold, &order)) RunTakenJob(run, &worker, &hold, order);
  if (worker.holds) StopHolding(run, &worker, &hold);
}

// A pass of a wave on a thread of its own.
static void WorkInWave(EngineRun* run, WorkerHold* worker, size_t order) {
  std::unique_lock<std::mutex> hold(run->lock);
  RunTakenJob(run, worker, &hold, order);
}

// Under the run's lock, which is let go while the wave reads: opens the
// wave (in *wave) once every pass of it has come to its gate, and feeds it
// on this thread. Passes that cannot read together read alone.
static void FeedWave(EngineRun* run, WaveGate* gate, std::unique_ptr<PassWave>* wave,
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
void RunWaves(EngineRun* run, uint32_t wave_size) {
  std::vector<WorkerHold> places(wave_size, kHoldingNothing);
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
        TellFewerThreads(run, slot > 1 ? slot : 1, gate.expected, error.what());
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
uint32_t WaveSize(uint32_t threads, size_t passes) {
  size_t waves = (passes + threads - 1) / threads;
  return static_cast<uint32_t>((passes + waves - 1) / waves);
}
