#include "cli/console_report.h"

#include <cstdarg>

#include "common/number_format.h"

static const char* const kSpinner[4] = {"|", "/", "-", "\\"};
const char kIncrementMessage[] =
    "Quillfinch: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";

void InitPassConsole(PassConsole* console, RunConsole* run, uint32_t order) {
  console->run = run;
  console->order = order;
  console->held.clear();
  console->spinner = 0;
  console->log.clear();
}

static void AppendFormatted(std::string* text, const char* format, va_list arguments) {
  char line[512];
  va_list copy;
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

void Say(PassConsole* console, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (console->run == nullptr) {
    vprintf(format, arguments);
  } else {
    std::lock_guard<std::mutex> hold(console->run->lock);
    if (console->run->live_order == console->order) {
      vprintf(format, arguments);
    } else {
      AppendFormatted(&console->held, format, arguments);
    }
  }
  va_end(arguments);
}

void MakeLive(RunConsole* run, PassConsole* console) {
  std::lock_guard<std::mutex> hold(run->lock);
  run->live_order = console->order;
  fwrite(console->held.data(), 1, console->held.size(), stdout);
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
static void Log(PassConsole* console, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AppendFormatted(&console->log, format, arguments);
  va_end(arguments);
}

static void SayProgress(PassConsole* console, const ReportEvent& event) {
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

static void SaySweepLine(PassConsole* console, const ReportEvent& event) {
  NumberBuffer percent_text, rate_text;
  FormatPaddedGrouped(percent_text, event.value);
  FormatPaddedGrouped(rate_text, event.rate);
  Say(console,
      event.closing ? "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\n"
                    : "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\r",
      percent_text + kPercentTail, rate_text + kRateTail);
}

static void ReportToConsole(void* context, const ReportEvent& event) {
  PassConsole* console = static_cast<PassConsole*>(context);
  NumberBuffer number;
  switch (event.kind) {
    case kReportHashAllocating:
      Say(console, "Allocating HASH memory %s bytes ... ", FormatGrouped(number, event.value));
      break;
    case kReportMemoryAllocating:
      Say(console, "Allocating memory %luMB ... ",
          static_cast<unsigned long>(static_cast<uint32_t>((event.value >> 20) + 1)));
      break;
    case kReportSwapAllocating:
      Say(console, "Allocating/ZEROing %s bytes swap file ... ", FormatGrouped(number, event.value));
      break;
    case kReportAllocated:
      Say(console, "OK\n");
      break;
    case kReportInputFile:
      Say(console, "Size of Input TEXTual file: %s\n", FormatGrouped(number, event.value));
      break;
    case kReportProgress:
      SayProgress(console, event);
      break;
    case kReportSweep:
      SaySweepLine(console, event);
      break;
    case kReportInputRead:
      break;  // not part of the console's text
  }
}

ReportSink ConsoleSink(PassConsole* console) { return ReportSink{console, ReportToConsole}; }

void SayPassHeader(PassConsole* console, uint32_t pass_index) {
  Say(console, "Pass #%lu of %lu:\n", static_cast<unsigned long>(pass_index + 1), 32UL);
}

void SayListLength(PassConsole* console, uint32_t list_length) {
  Say(console, "Size of input file with files for Quillfinching: %lu\n",
      static_cast<unsigned long>(list_length));
}

void SayReadingLines(PassConsole* console, const PassStats* stats, int64_t reading_seconds) {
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

void LogPassReport(PassConsole* console, const PassStats* stats, int32_t buffer_size_kb,
                   uint64_t used_length) {
  NumberBuffer number;
  uint32_t collisions = stats->distinct_count - stats->tree_count;
  uint32_t highest = stats->highest_stack_depth > 0 ? stats->highest_stack_depth - 1 : 0;
  Log(console, "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): %s\n",
      FormatGrouped(number, collisions));
  Log(console, "Number Of Trees(GREATER THE BETTER): %s\n", FormatGrouped(number, stats->tree_count));
  Log(console, "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: %s\n",
      FormatGrouped(number, stats->leaf_count - stats->tree_count));
  Log(console, "Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): %s\n",
      FormatGrouped(number, highest));
  Log(console, "Used value for third parameter in KB: %s\n",
      FormatGrouped(number, static_cast<uint64_t>(buffer_size_kb)));
  Log(console, "Use next time as third parameter: %s\n", FormatGrouped(number, ArenaNeedKb(used_length)));
  Log(console, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
      FormatGrouped(number, stats->attempt_count));
}

void LogArenaFull(PassConsole* console, const PassStats* stats, uint64_t arena_size,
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

void PrintRunTotals(const RunTotals* totals, uint64_t last_phrase_count, int64_t total_seconds) {
  NumberBuffer number;
  printf("\nTotal memory needed for one pass: %sKB\n", FormatGrouped(number, totals->arena_kb));
  printf("Total distinct phrases: %s\n", FormatGrouped(number, totals->distinct_count));
  printf("Total time: %d second(s)\n", static_cast<int>(total_seconds));
  printf("Total performance: %sP/s i.e. phrases per second\n",
         FormatGrouped(number, last_phrase_count / static_cast<uint64_t>(total_seconds)));
}
