/*
 * Turns the run's events and figures into text, and sends each pass's console lines to standard
 * output or keeps them until its turn. Say makes that choice under the RunConsole lock by
 * comparing live_order with the pass's own order; waiting text gathers in held and moves to the
 * spill file when it grows large. MakeLive switches live_order under the same lock and prints the
 * file first, then held, so the lines keep their order. Log text is only gathered here, in each
 * console's log.
 */
#include "console_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "number_format.h"
#include "quillfinch/quillfinch_run.h"

// Held text is played back from its temporary file in blocks of this size.
constexpr size_t kPlayBackBlock = size_t{64} << 10;
// Room for the line that takes held text past kHeldTextLimit.
constexpr size_t kHeldTextSlack = size_t{4} << 10;
static const char kSpillPattern[] = "/quillfinch-console-XXXXXX";

static std::atomic<void (*)(int)> console_failure_handler{nullptr};

static const char* const kSpinner[4] = {"|", "/", "-", "\\"};
const char kIncrementMessage[] =
    "Quillfinch: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";

// Overwrites spill without closing it, so a console used again must first have had its file closed
// by DropHeldText or MakeLive.
void InitPassConsole(PassConsole* console, RunConsole* run, uint32_t order) {
  console->run = run;
  console->order = order;
  console->held.clear();
  console->spill = -1;
  console->spilled = 0;
  console->spill_refused = false;
  console->spinner = 0;
  console->log.clear();
}

// Formats into a stack buffer and allocates only for long lines: 511 characters and the NUL still
// fit in line, 512 take the second path. A formatting error adds nothing.
static void AppendFormatted(std::string* text, const char* format, va_list arguments) {
  char line[512];
  va_list copy;
  // The first vsnprintf uses up its list, so it gets a copy and arguments stays fresh for the
  // second.
  va_copy(copy, arguments);
  int length = vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    text->append(line, static_cast<size_t>(length));
    return;
  }
  std::string long_line(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&long_line[0], long_line.size(), format, arguments);
  text->append(long_line.data(), static_cast<size_t>(length));
}

void WatchConsoleWrites(void (*on_failure)(int error)) { console_failure_handler.store(on_failure); }

// After a write to the console (errno cleared before it): a failed one, or
// the stream's error flag set by a flush within it, goes to the handler.
static void CheckConsoleWrite(bool failed) {
  if (!failed && !ferror(stdout)) return;
  int error = errno != 0 ? errno : EIO;
  void (*handler)(int) = console_failure_handler.load();
  if (handler != nullptr) handler(error);
}

bool FlushConsole(int* error) {
  errno = 0;
  // The error flag stays set after an earlier failed write, so a flush that itself succeeds can
  // still end in failure here.
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  int failure = errno != 0 ? errno : EIO;
  void (*handler)(int) = console_failure_handler.load();
  if (handler != nullptr) handler(failure);
  *error = failure;
  return false;
}

static void PrintChecked(const char* format, va_list arguments) {
  errno = 0;
  int printed = vprintf(format, arguments);
  CheckConsoleWrite(printed < 0);
}

static void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintChecked(format, arguments);
  va_end(arguments);
}

static void WriteChecked(const char* bytes, size_t length) {
  errno = 0;
  CheckConsoleWrite(fwrite(bytes, 1, length, stdout) != length);
}

// An unnamed file in folder, or -1. Where the system has no unnamed files,
// a named one is made and removed at once, but only where asked.
static int OpenUnnamedFile(const char* folder, bool named_fallback) {
#ifdef O_TMPFILE
  // O_EXCL with O_TMPFILE keeps the file from ever being linked to a name; where the open fails,
  // as on a file system without support, the named way below is next.
  int descriptor = open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor >= 0) return descriptor;
#endif
  if (!named_fallback) return -1;
  std::string name = std::string(folder) + kSpillPattern;
  int named = mkostemp(&name[0], O_CLOEXEC);
  // The file lives on without a name until its descriptor is closed, so nothing stays in the
  // folder afterwards.
  if (named >= 0) unlink(name.c_str());
  return named;
}

// The file of a pass's held text: in TMPDIR, else on the working directory's
// file system (never under a name there), else in the system's temporary
// folder.
static int OpenSpillFile() {
  const char* folder = getenv("TMPDIR");
  if (folder != nullptr && folder[0] != '\0') {
    int descriptor = OpenUnnamedFile(folder, true);
    if (descriptor >= 0) return descriptor;
  }
  int descriptor = OpenUnnamedFile(".", false);
  if (descriptor >= 0) return descriptor;
  return OpenUnnamedFile(P_tmpdir, true);
}

// Moves the pass's held text to the end of its file. What cannot be
// written stays held, and so does all later text.
static void SpillHeldText(PassConsole* console) {
  if (console->spill_refused) return;
  if (console->spill < 0) console->spill = OpenSpillFile();
  if (console->spill < 0) {
    console->spill_refused = true;
    return;
  }
  size_t written = 0;
  // write may take only part of the text, so the loop goes on from written and repeats a call that
  // a signal interrupted.
  while (written < console->held.size()) {
    ssize_t put =
        write(console->spill, console->held.data() + written, console->held.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      console->spill_refused = true;
      break;
    }
    written += static_cast<size_t>(put);
  }
  // Only what reached the file is counted and erased: if 100,000 of 262,144 bytes went out,
  // spilled grows by 100,000 and the other 162,144 stay in held, still following the file's text.
  console->spilled += written;
  console->held.erase(0, written);
}

// Prints the text of the pass's file and closes it. Text that cannot be
// read back is a console that cannot be written.
static void PlayBackSpill(PassConsole* console) {
  if (console->spill < 0) return;
  std::vector<char> block(kPlayBackBlock);
  uint64_t offset = 0;
  while (offset < console->spilled) {
    uint64_t left = console->spilled - offset;
    size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
    // pread is given its own offset, because the writes left the file's position at its end.
    ssize_t got = pread(console->spill, block.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A file that ends before spilled bytes were read sets no errno, so one is supplied for the
      // handler.
      if (got == 0) errno = EIO;
      CheckConsoleWrite(true);
      break;
    }
    WriteChecked(block.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  close(console->spill);
  console->spill = -1;
  console->spilled = 0;
}

// Takes no lock, so call it when no thread speaks through this console any longer.
void DropHeldText(PassConsole* console) {
  if (console->spill >= 0) close(console->spill);
  console->spill = -1;
  console->spilled = 0;
  console->held.clear();
  console->held.shrink_to_fit();
}

void Say(PassConsole* console, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (console->run == nullptr) {
    PrintChecked(format, arguments);
  } else {
    // Kept through the print as well as the test, so MakeLive cannot change the live pass between
    // them and the lines of two passes cannot mix.
    std::lock_guard<std::mutex> hold(console->run->lock);
    if (console->run->live_order == console->order) {
      PrintChecked(format, arguments);
    } else {
      // Reserved once, so that the text held never takes much more than
      // the limit (the pages are touched only as it grows).
      if (console->held.capacity() < kHeldTextLimit) {
        console->held.reserve(kHeldTextLimit + kHeldTextSlack);
      }
      AppendFormatted(&console->held, format, arguments);
      // Tested after the append, so held can pass the limit by the last line, which is what the
      // slack is for. Once a file has been refused, held simply goes on growing.
      if (console->held.size() >= kHeldTextLimit) SpillHeldText(console);
    }
  }
  va_end(arguments);
}

void MakeLive(RunConsole* run, PassConsole* console) {
  std::lock_guard<std::mutex> hold(run->lock);
  // Set before the playback but under the lock: a Say of this pass waits until its older text is
  // out, then prints directly.
  run->live_order = console->order;
  PlayBackSpill(console);
  WriteChecked(console->held.data(), console->held.size());
  console->held.clear();
  console->held.shrink_to_fit();
}

void ResetPassConsole(PassConsole* console) {
  std::lock_guard<std::mutex> hold(console->run->lock);
  std::string().swap(console->held);
  std::string().swap(console->log);
  console->spinner = 0;
}

static void Log(PassConsole* console, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Unlike Say, this takes no lock, so only one thread at a time may log to a console.
static void Log(PassConsole* console, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AppendFormatted(&console->log, format, arguments);
  va_end(arguments);
}

// Lines end in a carriage return so that the next one overwrites them on a terminal; the closing
// one ends in a newline and stays. Each number has its own buffer because one call uses all three.
static void SayProgress(PassConsole* console, const qf_report_event& event) {
  const char* spinner = kSpinner[console->spinner % 4];
  console->spinner++;
  NumberBuffer rate, phrases, distinct;
  FormatPaddedGrouped(rate, event.rate);
  Say(console,
      event.closing ? "%s; %sP/s; Phrase count: %s of them %s distinct; Done: %lu/64\n"
                    : "%s; %sP/s; Phrase count: %s of them %s distinct; Done: %lu/64\r",
      spinner, rate + kRateTail, FormatGrouped(phrases, event.phrase_count),
      FormatGrouped(distinct, event.distinct_count), static_cast<unsigned long>(event.done));
}

static void SaySweepLine(PassConsole* console, const qf_report_event& event) {
  NumberBuffer percent_text, rate_text;
  FormatPaddedGrouped(percent_text, event.value);
  FormatPaddedGrouped(rate_text, event.rate);
  Say(console,
      event.closing ? "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\n"
                    : "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\r",
      percent_text + kPercentTail, rate_text + kRateTail);
}

// The allocating lines end without a newline, so that the OK of a following QF_REPORT_ALLOCATED
// lands on the same line.
void ShowReport(PassConsole* console, const qf_report_event& event) {
  NumberBuffer number;
  switch (event.kind) {
    case QF_REPORT_HASH_ALLOCATING:
      Say(console, "Allocating HASH memory %s bytes ... ", FormatGrouped(number, event.value));
      break;
    case QF_REPORT_MEMORY_ALLOCATING:
      // Whole MiB plus one: 1,572,864 bytes show as 2MB, and so do exactly 1,048,576.
      Say(console, "Allocating memory %luMB ... ",
          static_cast<unsigned long>(static_cast<uint32_t>((event.value >> 20) + 1)));
      break;
    case QF_REPORT_SWAP_ALLOCATING:
      Say(console, "Allocating/ZEROing %s bytes swap file ... ", FormatGrouped(number, event.value));
      break;
    case QF_REPORT_ALLOCATED:
      Say(console, "OK\n");
      break;
    case QF_REPORT_INPUT_FILE:
      Say(console, "Size of Input TEXTual file: %s\n", FormatGrouped(number, event.value));
      break;
    case QF_REPORT_PROGRESS:
      SayProgress(console, event);
      break;
    case QF_REPORT_SWEEP:
      SaySweepLine(console, event);
      break;
    case QF_REPORT_INPUT_READ:
      break;  // not part of the console's text
  }
}

void SayPassHeader(PassConsole* console, uint32_t pass_index) {
  Say(console, "Pass #%lu of %lu:\n", static_cast<unsigned long>(pass_index + 1),
      static_cast<unsigned long>(QF_PASS_COUNT));
}

void SayListLength(PassConsole* console, uint32_t list_length) {
  Say(console, "Size of input file with files for Quillfinching: %lu\n",
      static_cast<unsigned long>(list_length));
}

// Needs reading_seconds above zero, since both rates divide by it. The division drops the
// remainder: 1,000 bytes in 3 seconds show as 333.
void SayReadingLines(PassConsole* console, const qf_pass_stats* stats, int64_t reading_seconds) {
  NumberBuffer number;
  uint64_t seconds = static_cast<uint64_t>(reading_seconds);
  Say(console, "Bytes per second performance: %sB/s\n", FormatGrouped(number, stats->byte_total / seconds));
  Say(console, "Phrases per second performance: %sP/s\n",
      FormatGrouped(number, stats->phrase_count / seconds));
  Say(console, "Time for putting phrases into trees: %d second(s)\n", static_cast<int>(reading_seconds));
}

void SayShakingTime(PassConsole* console, int64_t shaking_seconds) {
  Say(console, "Time for shaking phrases from trees: %d second(s)\n", static_cast<int>(shaking_seconds));
}

void SayPassDone(PassConsole* console) { Say(console, "Quillfinch: Current pass done.\n"); }

void LogReportHeader(PassConsole* console) { Log(console, "Quillfinch report:\n"); }

void LogPassReport(PassConsole* console, const qf_pass_stats* stats, int32_t buffer_size_kb,
                   uint64_t used_length) {
  NumberBuffer number;
  // Phrases beyond one for each tree: 10 distinct phrases in 7 trees give 3.
  uint32_t collisions = stats->distinct_count - stats->tree_count;
  // Leaves out the root level, so 3 becomes 2; a depth of 0 stays 0 instead of wrapping to
  // 4,294,967,295.
  uint32_t highest = stats->highest_stack_depth > 0 ? stats->highest_stack_depth - 1 : 0;
  Log(console, "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): %s\n",
      FormatGrouped(number, collisions));
  Log(console, "Number Of Trees(GREATER THE BETTER): %s\n", FormatGrouped(number, stats->tree_count));
  // One root leaf for each tree is taken off, so 12 leaves in 7 trees print as 5.
  Log(console, "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: %s\n",
      FormatGrouped(number, stats->leaf_count - stats->tree_count));
  Log(console, "Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): %s\n",
      FormatGrouped(number, highest));
  Log(console, "Used value for third parameter in KB: %s\n",
      FormatGrouped(number, static_cast<uint64_t>(buffer_size_kb)));
  // Worked out from used_length, not from buffer_size_kb, so it can differ from the value logged
  // just above.
  Log(console, "Use next time as third parameter: %s\n", FormatGrouped(number, qf_arena_need_kb(used_length)));
  Log(console, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
      FormatGrouped(number, stats->attempt_count));
}

void LogArenaFull(PassConsole* console, const qf_pass_stats* stats, uint64_t arena_size,
                  int32_t buffer_size_kb) {
  NumberBuffer phrases, distinct;
  Log(console, "Word count: %s of them %s distinct\n", FormatGrouped(phrases, stats->phrase_count),
      FormatGrouped(distinct, stats->distinct_count));
  Log(console, "Allocated memory: %s bytes\n", FormatGrouped(phrases, arena_size));
  Log(console, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
      FormatGrouped(phrases, stats->attempt_count));
  Log(console, "Used value for third parameter in KB: %lu\n",
      static_cast<unsigned long>(static_cast<uint32_t>(buffer_size_kb)));
  Log(console, "%s\n", kIncrementMessage);
}

// Prints past the pass consoles and without their lock, so the passes' text must be out first.
// total_seconds must be above zero; the rate divides last_phrase_count by it, not a sum over the
// passes.
void PrintRunTotals(const RunTotals* totals, uint64_t last_phrase_count, int64_t total_seconds) {
  NumberBuffer number;
  Print("\nTotal memory needed for one pass: %sKB\n", FormatGrouped(number, totals->arena_kb));
  Print("Total distinct phrases: %s\n", FormatGrouped(number, totals->distinct_count));
  Print("Total time: %d second(s)\n", static_cast<int>(total_seconds));
  Print("Total performance: %sP/s i.e. phrases per second\n",
        FormatGrouped(number, last_phrase_count / static_cast<uint64_t>(total_seconds)));
}

void SayRunDone() { Print("Quillfinch: Done.\n"); }
