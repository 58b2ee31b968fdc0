#include "cli/run_driver.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/console_report.h"
#include "cli/help_screen.h"
#include "cli/out_file.h"
#include "cli/progress_line.h"
#include "cli/run_answers.h"
#include "cli/run_failure.h"
#include "cli/run_options.h"
#include "engine/quillfinch_engine.h"

static const char kLogName[] = "Quillfinch.LOG";
// What a running pass needs beyond its arena: its share of the hash table
// and its state.
constexpr uint64_t kPassOverheadBytes = UINT64_C(8) << 20;

// One pass of the run, from its start on a worker to its commit.
struct PassJob {
  uint32_t pass_index;
  PassConsole console;
  std::unique_ptr<PassState> state;
  Status status;
  bool log_opened;   // the pass got as far as opening the log
  bool read_done;    // its reading ended (successfully or not)
  bool done;         // the worker is finished with it
  uint64_t out_length;
  uint64_t progress_bytes;  // input bytes it has shown on the progress line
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
  bool stop;  // a pass failed: no more are started
  RunAnswers answers;
  std::unique_ptr<ProgressLine> progress;  // --progress, or null
};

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

static PassConfig ConfigOf(Run* run, uint32_t pass_index, SpareArena* spare) {
  PassConfig config;
  config.pass_index = pass_index;
  config.in_file = run->options.in_file;
  config.store.mode = run->options.storage_mode;
  config.store.buffer_size_kb = run->options.buffer_size_kb;
  config.store.self_sizing = run->line.buffer_size_auto;
  config.store.budget = &run->budget;
  config.store.swap_lock = &run->swap_lock;
  config.store.spare = spare;
  config.counted = run->options.counted;
  config.ledger = &run->ledger;
  config.cancel = &run->cancel;
  config.tallies = WantsAnswers(run->line);
  config.top_limit = run->line.top;
  config.range = run->line.range;
  return config;
}

// Marks the job's reading as ended and waits until every earlier pass's
// has too; returns false when an earlier pass failed, so that this one's
// lines would be thrown away. Sets *offset to where its lines go: after
// the lines of every earlier pass.
static bool WaitForPlace(Run* run, PassJob* job, size_t order, uint64_t* offset) {
  std::unique_lock<std::mutex> hold(run->lock);
  job->read_done = true;
  job->out_length = PassOutputLength(job->state.get());
  run->changed.notify_all();
  for (;;) {
    bool ready = true;
    uint64_t place = 0;
    if (run->cancel.load()) return false;  // the run is ending
    for (size_t earlier = 0; earlier < order && ready; earlier++) {
      const PassJob* before = run->jobs[earlier].get();
      if (before->done && !IsOk(before->status)) return false;
      ready = before->read_done;
      place += before->out_length;
    }
    if (ready) {
      *offset = place;
      return true;
    }
    run->changed.wait(hold);
  }
}

// One pass on a worker, step by step in the order of a pass; any failure
// ends it with its status, which the commit reports.
static Status RunJob(Run* run, PassJob* job, size_t order, SpareArena* spare) {
  PassConsole* console = &job->console;
  SayPassHeader(console, job->pass_index);
  PassConfig config = ConfigOf(run, job->pass_index, spare);
  job->state.reset(new PassState);
  PassState* state = job->state.get();
  InitPass(state, &config);

  Status status = OpenPassList(state);
  if (!IsOk(status)) return status;
  SayListLength(console, state->list_length);
  FILE* log = fopen(kLogName, "a+");
  if (log == nullptr) return MakeStatus(kStatusLogCannotOpen, kLogName, errno, nullptr);
  fclose(log);
  job->log_opened = true;
  if (!run->options_accepted) return MakeStatus(kStatusTreeMethodRejected, nullptr, 0, nullptr);

  ReportSink sink = ConsoleSink(console);
  ProgressSink progress = {sink, run->progress.get(), job};
  if (run->progress) sink = ReportSink{&progress, ReportWithProgress};
  status = SetUpPassStore(state, &sink);
  if (!IsOk(status)) return status;
  LogReportHeader(console);
  status = ReadPassInput(state, &sink);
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

static void FinishJob(Run* run, PassJob* job, Status status) {
  if (job->state) ReleasePass(job->state.get());
  std::lock_guard<std::mutex> hold(run->lock);
  job->status = status;
  job->read_done = true;
  job->done = true;
  if (!IsOk(status)) run->stop = true;
  run->changed.notify_all();
}

// A worker's passes, one after another; each hands its arena to the next.
static void Work(Run* run) {
  SpareArena spare = {nullptr, 0};
  for (;;) {
    size_t order;
    {
      std::lock_guard<std::mutex> hold(run->lock);
      if (run->stop || run->next_job == run->jobs.size()) break;
      order = run->next_job++;
    }
    PassJob* job = run->jobs[order].get();
    FinishJob(run, job, RunJob(run, job, order, &spare));
  }
  ReleaseSpareArena(&spare);
}

// Appends a pass's log text to the log.
static Status AppendLog(const std::string& text) {
  FILE* log = fopen(kLogName, "a+");
  if (log == nullptr) return MakeStatus(kStatusLogCannotOpen, kLogName, errno, nullptr);
  errno = 0;
  bool failed = fwrite(text.data(), 1, text.size(), log) != text.size();
  failed = fflush(log) != 0 || ferror(log) || failed;
  int error = errno;
  if (fclose(log) != 0 || failed) {
    return MakeStatus(kStatusLogCannotWrite, kLogName, error != 0 ? error : errno, "write failed");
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
// there are passes, and no more than the memory available holds.
static uint32_t PassesAtOnce(Run* run, uint64_t available) {
  uint32_t threads = run->line.threads;
  if (threads == 0) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    threads = cores > 0 ? static_cast<uint32_t>(cores) : 1;
  }
  if (!run->options_accepted || run->options.storage_mode != kMemoryMode) threads = 1;
  if (threads > run->jobs.size()) threads = static_cast<uint32_t>(run->jobs.size());
  if (threads <= 1 || run->line.buffer_size_auto) return threads < 1 ? 1 : threads;
  uint64_t arena = static_cast<uint64_t>(run->options.buffer_size_kb) * 1024 + kPassOverheadBytes;
  uint64_t fit = available / arena;
  if (fit < threads) {
    uint32_t chosen = fit < 1 ? 1 : static_cast<uint32_t>(fit);
    fprintf(stderr,
            "quillfinch: running %lu passes at once, not %lu: %lu arenas of %ld KB do not fit "
            "in the %llu MB of memory available\n",
            static_cast<unsigned long>(chosen), static_cast<unsigned long>(threads),
            static_cast<unsigned long>(threads), static_cast<long>(run->options.buffer_size_kb),
            static_cast<unsigned long long>(available >> 20));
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
  std::lock_guard<std::mutex> hold(run->out.write_lock);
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
    run->changed.notify_all();
  }
  for (std::thread& worker : *workers) worker.join();
  workers->clear();
}

// Runs the passes and commits them in pass order; returns the exit code.
static int RunPasses(Run* run, RunTotals* totals, uint64_t* last_phrase_count) {
  uint64_t available = MemoryAvailable();
  uint32_t threads = PassesAtOnce(run, available);
  uint64_t reserve = kPassOverheadBytes * threads;
  run->budget.available.store(available > reserve ? available - reserve : 0);

  std::vector<std::thread> workers;
  for (uint32_t i = 0; i < threads; i++) {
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
  }
  StopWorkers(run, &workers);
  if (exit_code != kExitDone) return exit_code;

  // OutFile is closed, and the answers written, under OutFile's lock: an
  // interrupt meanwhile waits for them to be whole, or finds none.
  Status closed, written = OkStatus();
  {
    std::lock_guard<std::mutex> hold(run->out.write_lock);
    closed = CloseOutFile(&run->out);
    if (IsOk(closed) && WantsAnswers(run->line)) written = WriteRunAnswers(&run->answers);
  }
  if (!IsOk(closed)) return ReportFailure(closed, FailureScene{nullptr, nullptr, 0});
  if (!IsOk(written)) return ReportFailure(written, FailureScene{nullptr, nullptr, 0});
  return kExitDone;
}

// The checks and steps before the first pass: OutFile and the swap file
// are taken, in that order of what may refuse the run, before OutFile is
// emptied, so that a refused run changes nothing.
static int PrepareRun(Run* run) {
  const FailureScene none = {nullptr, nullptr, 0};
  if (run->options_accepted && run->options.storage_mode == kSwapMode) {
    Status locked = TakeSwapLock(&run->swap_lock);
    if (!IsOk(locked)) return ReportFailure(locked, none);
  }
  Status opened = OpenOutFile(&run->out, run->options.out_file);
  if (!IsOk(opened)) return ReportFailure(opened, none);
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
    InitPassConsole(&job->console, &run->console, static_cast<uint32_t>(run->jobs.size()));
    job->status = OkStatus();
    job->log_opened = false;
    job->read_done = false;
    job->done = false;
    job->out_length = 0;
    job->progress_bytes = 0;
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
  if (run->line.buffer_size_given && !run->line.buffer_size_auto) {
    run->options.buffer_size_kb = run->line.buffer_size_kb;
  }
  InitRunAnswers(&run->answers, &run->line, argc, argv);
  run->out.descriptor = -1;
  run->swap_lock.descriptor = -1;
  run->cancel.store(false);
  run->current_pass.store(0);
  run->console.live_order = 0;
  run->next_job = 0;
  run->stop = false;
  ChooseJobs(run.get());
  if (!run->jobs.empty()) run->current_pass.store(run->jobs[0]->pass_index);

  int64_t run_start = NowSeconds();
  int prepared = PrepareRun(run.get());
  if (prepared != kExitDone) return prepared;
  bool swap_mode = run->options_accepted && run->options.storage_mode == kSwapMode;
  WatchForInterrupts(&run->out, &run->current_pass, swap_mode ? &run->swap_lock : nullptr);
  WatchConsoleWrites(EndOnLostConsole);
  int exit_code = RunWatched(run.get(), run_start);
  WatchConsoleWrites(nullptr);
  EndWatching();  // the run's state goes from here on
  return exit_code;
}
