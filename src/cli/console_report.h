// The run's account of its work: the console lines of every pass, the log
// lines of the pass report and the arena-full report, and the run totals.
// Users compare runs by these lines and size the next run's BufferSize from
// them, so their texts are fixed.
//
// Each pass speaks through a PassConsole. The pass that is the oldest still
// running is live: its text goes straight to standard output. A later
// pass's text is held until every pass before it is done, so the console of
// passes that run at once reads as that of passes run one after the other.
// A pass's log text is gathered too, and appended to the log in pass order.
//
// Held text beyond kHeldTextLimit goes to an unnamed temporary file of the
// pass (in TMPDIR, else the working directory's file system, else the
// system's temporary folder), and is played back from there when the pass
// goes live; so the passes ahead hold little memory however much they
// print. Where no such file can be had, the text stays in memory.
//
// Every write to the console is checked: a console that cannot be written
// (its reader gone, its disk full) is handed to the handler that
// WatchConsoleWrites set, which ends the run.
#ifndef QUILLFINCH_CLI_CONSOLE_REPORT_H
#define QUILLFINCH_CLI_CONSOLE_REPORT_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "quillfinch/quillfinch_run.h"

// Sums over all passes run, cleared once before the first pass.
struct RunTotals {
  uint64_t distinct_count;
  uint64_t arena_kb;
};

// Shared by the passes of a run: which pass may print live.
struct RunConsole {
  std::mutex lock;
  uint32_t live_order;  // the position, in the run's pass order, of the live pass
};

// The log every run appends its reports to, in the working directory.
constexpr char kLogName[] = "Quillfinch.LOG";

// Held text beyond this many bytes is moved to the pass's temporary file.
constexpr size_t kHeldTextLimit = size_t{256} << 10;

struct PassConsole {
  RunConsole* run;
  uint32_t order;       // this pass's position in the run's pass order
  std::string held;     // text waiting for the pass's turn, after that of spill
  int spill;            // the unnamed file of held text, or -1
  uint64_t spilled;     // bytes of held text in it
  bool spill_refused;   // no such file could be had: the text stays in memory
  uint32_t spinner;     // progress lines printed in this pass
  std::string log;      // the pass's log text
};

void InitPassConsole(PassConsole* console, RunConsole* run, uint32_t order);
// Drops the text a pass holds (a pass that never goes live); closes its file.
void DropHeldText(PassConsole* console);

// From here on a console write that fails calls on_failure with its errno
// (on_failure does not return); null: failures are left to the caller's
// FlushConsole.
void WatchConsoleWrites(void (*on_failure)(int error));
// Flushes the console; false, with the failure's errno in *error, when it
// or an earlier write failed and no handler was watching.
bool FlushConsole(int* error);

// Prints to the pass's console (held until its turn).
void Say(PassConsole* console, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Makes the pass at order live: its held text is printed.
void MakeLive(RunConsole* run, PassConsole* console);
// Forgets what a pass that is not live has said and logged, so that it can
// run again from its first line; its memory is given back.
void ResetPassConsole(PassConsole* console);

// An event of a pass's engine steps as the console's fixed lines.
void ShowReport(PassConsole* console, const qf_report_event& event);

void SayPassHeader(PassConsole* console, uint32_t pass_index);
void SayListLength(PassConsole* console, uint32_t list_length);
void SayReadingLines(PassConsole* console, const qf_pass_stats* stats, int64_t reading_seconds);
void SayShakingTime(PassConsole* console, int64_t shaking_seconds);
void SayPassDone(PassConsole* console);

void LogReportHeader(PassConsole* console);
void LogPassReport(PassConsole* console, const qf_pass_stats* stats, int32_t buffer_size_kb,
                   uint64_t used_length);
// The log lines of a full storage arena.
void LogArenaFull(PassConsole* console, const qf_pass_stats* stats, uint64_t arena_size,
                  int32_t buffer_size_kb);
extern const char kIncrementMessage[];

void PrintRunTotals(const RunTotals* totals, uint64_t last_phrase_count, int64_t total_seconds);
// The run's last console line.
void SayRunDone();

#endif
