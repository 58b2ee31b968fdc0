// The front end of a run: the command line, the banner, the argument check,
// the run's files checked and taken, and the passes run by the library's
// run (quillfinch/quillfinch_run.h, the engine's run as plain C data),
// whose events become the console's and the log's fixed lines, pass by
// pass in pass order, and whose failures become the messages and exit
// codes of the one failure routine.
#include "run_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_report.h"
#include "file_names.h"
#include "fixed_text.h"
#include "help_screen.h"
#include "map_reduce_driver.h"
#include "progress_line.h"
#include "run_answers.h"
#include "run_endings.h"
#include "run_failure.h"
#include "run_files.h"
#include "run_options.h"
#include "run_status.h"
#include "quillfinch/quillfinch_run.h"

// Positional arguments: InFile and OutFile alone give no TreeMethod; with
// three, the third is both BufferSize and TreeMethod.
constexpr int kArgumentsWithoutTreeMethod = 2;
constexpr int kArgumentsWithSharedThird = 3;

// What the front end keeps of each pass: its console and log text, whether
// it opened the log, and the input bytes it has shown on the progress line.
struct PassFront {
  PassConsole console;
  bool log_opened;
  uint64_t progress_bytes;
};

struct RunFreer {
  void operator()(qf_run* run) const { qf_run_free(run); }
};

struct Run {
  RunOptions options;
  bool options_accepted;
  CommandLine line;
  RunConsole console;
  std::unique_ptr<qf_run, RunFreer> engine;
  std::vector<std::unique_ptr<PassFront>> passes;  // in pass order
  RunAnswers answers;
  std::unique_ptr<ProgressLine> progress;  // --progress, or null
  std::string tree_method_advice;  // a rejected TreeMethod: how to mend the line
  int failure_exit;                // the exit code of a failed pass's report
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

// The log is opened (and made) by every pass before its store is set up;
// a run whose TreeMethod is rejected fails its first pass there.
static qf_run_status AdmitPass(Run* run, PassFront* pass) {
  FILE* log = fopen(kLogName, "a+");
  if (log == nullptr) return MakeRunStatus(kRunLogCannotOpen, kLogName, errno, nullptr);
  fclose(log);
  pass->log_opened = true;
  if (!run->options_accepted) {
    return MakeRunStatus(kRunTreeMethodRejected, nullptr, 0, run->tree_method_advice.c_str());
  }
  return OkStatus();
}

// An engine step's report: the bytes a pass reads go to the progress line,
// everything else to its console.
static void ShowPassReport(Run* run, PassFront* pass, const qf_report_event& report) {
  if (run->progress && report.kind == QF_REPORT_INPUT_READ) {
    pass->progress_bytes += report.value;
    ProgressRead(run->progress.get(), report.value);
    return;
  }
  ShowReport(&pass->console, report);
}

static void SayFewerPasses(const qf_run_event& event) {
  if (event.reason == QF_FEWER_FOR_THREADS) {
    fprintf(stderr, "quillfinch: running %lu passes at once, not %lu: no more threads can be "
            "started (%s)\n", static_cast<unsigned long>(event.value),
            static_cast<unsigned long>(event.asked), event.detail);
    return;
  }
  fprintf(stderr,
          "quillfinch: running %lu passes at once, not %lu: %lu arenas of %ld KB do not fit "
          "in the %llu MB of %s\n",
          static_cast<unsigned long>(event.value), static_cast<unsigned long>(event.asked),
          static_cast<unsigned long>(event.asked), static_cast<long>(event.arena_kb),
          static_cast<unsigned long long>(event.megabytes),
          event.reason == QF_FEWER_FOR_ADDRESS_SPACE ? "address space left" : "memory available");
}

// The run's events as the console's and the log's lines.
static qf_run_status OnRunEvent(void* context, const qf_run_event* said) {
  const qf_run_event& event = *said;
  Run* run = static_cast<Run*>(context);
  PassFront* pass = event.order < run->passes.size() ? run->passes[event.order].get() : nullptr;
  switch (event.kind) {
    case QF_RUN_PASS_BEGIN:
      SayPassHeader(&pass->console, event.pass_index);
      break;
    case QF_RUN_LIST_MEASURED:
      SayListLength(&pass->console, static_cast<uint32_t>(event.value));
      break;
    case QF_RUN_PASS_ADMIT:
      return AdmitPass(run, pass);
    case QF_RUN_PASS_REPORT:
      ShowPassReport(run, pass, *event.report);
      break;
    case QF_RUN_STORE_READY:
      LogReportHeader(&pass->console);
      break;
    case QF_RUN_READING_DONE:
      SayReadingLines(&pass->console, &event.figures->stats, event.figures->reading_seconds);
      break;
    case QF_RUN_SHAKING_DONE:
      SayShakingTime(&pass->console, event.figures->shaking_seconds);
      LogPassReport(&pass->console, &event.figures->stats, event.figures->buffer_size_kb,
                    event.figures->used_length);
      break;
    case QF_RUN_PASS_FORGET:
      ResetPassConsole(&pass->console);
      if (run->progress) ProgressForget(run->progress.get(), pass->progress_bytes);
      pass->progress_bytes = 0;
      pass->log_opened = false;
      break;
    case QF_RUN_PASS_LIVE:
      MakeLive(&run->console, &pass->console);
      break;
    case QF_RUN_PASS_COMMIT:
      return AppendLog(pass->console.log);
    case QF_RUN_PASS_DONE:
      SayPassDone(&pass->console);
      if (WantsAnswers(run->line)) CollectPassAnswers(&run->answers, event.figures);
      if (run->progress) ProgressPassDone(run->progress.get(), pass->progress_bytes);
      break;
    case QF_RUN_PASS_FAILED: {
      FailureScene scene = {&pass->console, event.figures,
                            event.figures != nullptr ? event.figures->input_bytes : 0};
      run->failure_exit = ReportFailure(event.status, scene);
      if (pass->log_opened && !pass->console.log.empty()) AppendLog(pass->console.log);
      break;
    }
    case QF_RUN_PASS_DROPPED:
      DropHeldText(&pass->console);
      break;
    case QF_RUN_FEWER_PASSES:
      SayFewerPasses(event);
      break;
    case QF_RUN_CLOSING:
      if (WantsAnswers(run->line)) return WriteRunAnswers(&run->answers);
      break;
  }
  return OkStatus();
}

// Runs the passes and commits them in pass order; returns the exit code.
static int RunPasses(Run* run, RunTotals* totals, uint64_t* last_phrase_count) {
  const FailureScene none = {nullptr, nullptr, 0};
  qf_run_sink sink = {run, OnRunEvent};
  qf_run_outcome outcome = qf_run_execute(run->engine.get(), &sink);
  if (outcome.pass_failed) return run->failure_exit;
  if (!IsOk(outcome.status)) return ReportFailure(outcome.status, none);
  totals->arena_kb += outcome.arena_kb;
  totals->distinct_count += outcome.distinct_count;
  *last_phrase_count = outcome.last_phrase_count;
  // OutFile is closed, and the answers written, under OutFile's lock: an
  // interrupt meanwhile waits for them to be whole, or finds none.
  qf_run_status closed = qf_run_close(run->engine.get(), &sink);
  if (!IsOk(closed)) return ReportFailure(closed, none);
  return kExitDone;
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
    qf_run_status role = OutFileRole(run->options.out_file, run->options.in_file, run->options.storage_mode);
    if (!IsOk(role)) return ReportFailure(role, none);
  }
  qf_run_status opened = qf_run_open_files(run->engine.get(), !run->options_accepted);
  if (!IsOk(opened)) return ReportFailure(opened, none);
  if (!run->options_accepted) return kExitDone;
  qf_run_status emptied = qf_run_empty_out_file(run->engine.get());
  if (!IsOk(emptied)) return ReportFailure(emptied, none);
  qf_run_status removed = RemoveStaleAnswers(run->line);
  if (!IsOk(removed)) return ReportFailure(removed, none);
  return kExitDone;
}

// Whether passes at once read the input together; QUILLFINCH_WAVES=0 has
// each read it alone (for measuring the two side by side).
static bool WavesWanted() {
  const char* wanted = getenv("QUILLFINCH_WAVES");
  return wanted == nullptr || strcmp(wanted, "0") != 0;
}

// The engine's run of the command line.
static qf_run_config ConfigOf(const Run* run) {
  qf_run_config config = {};
  config.in_file = run->options.in_file;
  config.out_file = run->options.out_file;
  config.storage_mode = run->options.storage_mode;
  config.buffer_size_kb = run->options.buffer_size_kb;
  config.self_sizing = run->line.buffer_size_auto;
  config.counted = run->options.counted;
  config.files_per_block = run->line.files_per_block;
  // A run whose TreeMethod is rejected only gets as far as its first pass.
  config.threads = run->options_accepted ? run->line.threads : 1;
  config.passes = run->line.passes;
  config.tallies = WantsAnswers(run->line);
  config.top_limit = run->line.top;
  config.top_by_files = run->line.top_by_files;
  config.range = run->line.range;
  config.waves = WavesWanted();
  return config;
}

// The passes, the run totals and the last line, while interrupts and the
// console are watched; returns the exit code.
static int RunWatched(Run* run, int64_t run_start) {
  RunTotals totals = {0, 0};
  uint64_t last_phrase_count = 0;
  if (run->line.progress) {
    run->progress.reset(new ProgressLine);
    StartProgressLine(run->progress.get(), qf_run_pass_count(run->engine.get()),
                      qf_run_input_bytes(run->engine.get()));
  }
  int exit_code = RunPasses(run, &totals, &last_phrase_count);
  if (run->progress) StopProgressLine(run->progress.get());
  if (exit_code != kExitDone) return exit_code;
  int64_t run_end = qf_now_seconds();
  PrintRunTotals(&totals, last_phrase_count, qf_elapsed_seconds(run_start, run_end));
  SayRunDone();
  int error = 0;
  FlushConsole(&error);  // a console that failed ends the run as an interrupt does
  qf_run_finish(run->engine.get());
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
  if (MapReduceAsked(run->line)) return ConsoleExit(RunMapReduceTask(run->line, argc, argv));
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
  bool answers_ready = InitRunAnswers(&run->answers, &run->line, argc, argv);
  run->console.live_order = 0;
  run->failure_exit = kExitFailure;
  qf_run_config config = ConfigOf(run.get());
  run->engine.reset(qf_run_create(&config));
  if (!run->engine || !answers_ready) {
    return ReportFailure(MakeStatus(QF_ALLOCATION_DENIED, nullptr, ENOMEM, nullptr),
                         FailureScene{nullptr, nullptr, 0});
  }
  for (uint32_t order = 0; order < qf_run_pass_count(run->engine.get()); order++) {
    std::unique_ptr<PassFront> pass(new PassFront);
    InitPassConsole(&pass->console, &run->console, order);
    pass->log_opened = false;
    pass->progress_bytes = 0;
    run->passes.push_back(std::move(pass));
  }

  int64_t run_start = qf_now_seconds();
  int prepared = PrepareRun(run.get());
  if (prepared != kExitDone) return prepared;
  bool swap_mode = run->options_accepted && run->options.storage_mode == QF_SWAP_MODE;
  qf_run_prepare_threads(run->engine.get());  // before the watcher's thread starts
  WatchForInterrupts(run->engine.get(), swap_mode);
  WatchConsoleWrites(EndOnLostConsole);
  int exit_code = RunWatched(run.get(), run_start);
  WatchConsoleWrites(nullptr);
  EndWatching();  // the run's state goes from here on
  return exit_code;
}
