// quillfinch-report: the answers of a run, from the counted OutFile it left.
//
//     quillfinch-report [--summary=FILE] [--histogram=FILE]
//                       [--files-histogram=FILE] [--top=N --top-file=FILE]
//                       [--top-by=count|files] OutFile
//
// Reads an OutFile written with TreeMethod Y or Z, in the counted form or
// in the files form of a run with --files-per-block (told from its first
// line), checks every line (see output/out_file_reader.h) and writes the
// summary, the count spectrum, the files spectrum and the top blocks
// through the very routines the tool writes its own with
// (output/block_tally.h, output/result_files.h), so that the histograms
// and top files are byte for byte those of the run, and the summary holds
// the members an OutFile can tell (run_figures false; with the files form,
// "shared" and "files_histogram" too). Where a block's count stopped at the
// limit the OutFile holds the limit, so its windows are counted as
// 9,999,999 there. --files-histogram and --top-by=files need the files
// form: an OutFile of the counted form is then refused once its first line
// is read.
//
// Flow: the command line is checked first (a bad one is one line on
// standard error, exit 2, and touches nothing); result files left under the
// given names are removed; the whole OutFile is read and checked; only then
// are the result files formed and put in place, each whole, by a rename. A
// refused line, an unreadable OutFile or a result that cannot be written
// ends the report with exit 1 and leaves no result file. With no result
// option the summary goes to standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_words.h"
#include "cli/file_names.h"
#include "common/version.h"
#include "output/block_tally.h"
#include "output/result_files.h"
#include "output/out_file_reader.h"

constexpr char kProgramName[] = "quillfinch-report";

// Exit codes.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;  // a file that cannot be read or written, a refused line
constexpr int kExitUsage = 2;    // a bad command line

// The values of --top-by.
constexpr char kTopByCountWord[] = "count";
constexpr char kTopByFilesWord[] = "files";

// What the command line asks for.
struct ReportLine {
  bool help;
  bool version;
  const char* summary_file;    // or null
  const char* histogram_file;  // or null
  const char* files_histogram_file;  // or null
  const char* top_file;        // or null
  uint32_t top;                // 0: no top blocks
  bool top_by_files;           // --top-by=files
  const char* out_file;        // or null
};

// Prints the usage on standard output.
static void PrintUsage() {
  static const char* const kUsageLines[] = {
      "Usage: quillfinch-report [OPTION]... OutFile",
      "",
      "Reads the OutFile of a quillfinch run made with TreeMethod Y or Z (each line a",
      "count d,ddd,ddd, a TAB, 96 upper-case hex characters, CR LF; with",
      "--files-per-block a count, a TAB, the files d,ddd,ddd, a TAB, the hex, CR LF:",
      "the form is told from the first line), checks every line, and writes the",
      "answers that run gives with the same options.",
      "",
      "Options:",
      "  --summary=FILE     write the summary to FILE as one JSON object: version,",
      "                     arguments, windows, distinct blocks, singletons, repeated",
      "                     windows, dedup ratio, saturated blocks and seconds; for",
      "                     an OutFile with files, also the blocks shared by 2 files",
      "                     or more and the files histogram.",
      "  --histogram=FILE   write the count spectrum to FILE: a line \"COUNT BLOCKS\" for",
      "                     every count that occurs, in ascending order.",
      "  --files-histogram=FILE",
      "                     write the files spectrum to FILE: a line \"FILES BLOCKS\"",
      "                     for every number of files that occurs, in ascending",
      "                     order. Needs an OutFile with files.",
      "  --top=N --top-file=FILE",
      "                     write the N most frequent blocks to FILE (N from 1 to 1000000),",
      "                     most frequent first: count, hex and the block as text, TABs",
      "                     between them; for an OutFile with files, the files after",
      "                     the count.",
      "  --top-by=count|files",
      "                     rank the top blocks by count (the default), or by files",
      "                     (more files first, then the higher count, then the lower",
      "                     hex). files needs an OutFile with files.",
      "  --help             this text; exit 0.",
      "  --version          one line with the version; exit 0.",
      "",
      "With no result option the summary is printed on standard output. Result files",
      "are written whole, by a rename, only when every line of OutFile is well formed;",
      "files left under their names by an earlier report or run are removed first.",
      "A count that stopped at 9,999,999 counts as 9,999,999 windows, and an OutFile",
      "that --min-count, --max-count or --min-files filtered tells of the blocks it",
      "kept only.",
      "",
      "Exit codes: 0 done; 1 an OutFile that cannot be read or holds a line of another",
      "form (the message names the line), an OutFile without files for an option that",
      "needs them, or a result file that cannot be written; 2 a bad command line.",
  };
  for (const char* line : kUsageLines) {
    fputs(line, stdout);
    fputc('\n', stdout);
  }
}

// Reads the command line into *line; false with one line for standard error
// in *error when it is not accepted. Options may stand anywhere; "--" ends
// them, and every other argument is OutFile, of which there is exactly one
// (unless --help or --version is asked for).
static bool ParseReportLine(int argc, char* const* argv, ReportLine* line, std::string* error) {
  const std::string prefix = std::string(kProgramName) + ": ";
  *line = ReportLine{false, false, nullptr, nullptr, nullptr, nullptr, 0, false, nullptr};
  std::vector<const char*> operands;
  bool options_ended = false;
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (options_ended || strncmp(argument, "--", 2) != 0) {
      operands.push_back(argument);
    } else if (strcmp(argument, "--") == 0) {
      options_ended = true;
    } else if (strcmp(argument, "--help") == 0) {
      line->help = true;
    } else if (strcmp(argument, "--version") == 0) {
      line->version = true;
    } else if (OptionIs(argument, "--summary") || OptionIs(argument, "--histogram") ||
               OptionIs(argument, "--files-histogram") || OptionIs(argument, "--top-file")) {
      const char* name = OptionIs(argument, "--summary")           ? "--summary"
                         : OptionIs(argument, "--histogram")       ? "--histogram"
                         : OptionIs(argument, "--files-histogram") ? "--files-histogram"
                                                                   : "--top-file";
      const char* value = OptionValue(argc, argv, &i, name);
      if (value == nullptr || *value == '\0') {
        *error = prefix + "option '" + name + "' needs a file name";
        return false;
      }
      const char** target = name[2] == 's'   ? &line->summary_file
                            : name[2] == 'h' ? &line->histogram_file
                            : name[2] == 'f' ? &line->files_histogram_file
                                             : &line->top_file;
      *target = value;
    } else if (OptionIs(argument, "--top-by")) {
      const char* value = OptionValue(argc, argv, &i, "--top-by");
      if (value == nullptr ||
          (strcmp(value, kTopByCountWord) != 0 && strcmp(value, kTopByFilesWord) != 0)) {
        *error = prefix + "invalid order '" + (value != nullptr ? value : "") +
                 "' for '--top-by' (count or files)";
        return false;
      }
      line->top_by_files = strcmp(value, kTopByFilesWord) == 0;
    } else if (OptionIs(argument, "--top")) {
      const char* value = OptionValue(argc, argv, &i, "--top");
      if (value == nullptr || !ParseCount(value, kMaxTopBlocks, &line->top) || line->top == 0) {
        *error = prefix + "invalid number of blocks '" + (value != nullptr ? value : "") +
                 "' for '--top' (1 to " + std::to_string(kMaxTopBlocks) + ")";
        return false;
      }
    } else {
      *error = prefix + "unknown option '" + argument + "' (see --help)";
      return false;
    }
  }
  if ((line->top != 0) != (line->top_file != nullptr)) {
    *error =
        prefix + (line->top != 0 ? "option '--top' needs '--top-file=FILE' to write the blocks to"
                                 : "option '--top-file' needs '--top=N'");
    return false;
  }
  if (line->help || line->version) return true;
  if (operands.empty()) {
    *error = prefix + "no OutFile given (see --help)";
    return false;
  }
  if (operands.size() > 1) {
    *error =
        prefix + "one OutFile only, but '" + operands[0] + "' and '" + operands[1] + "' are given";
    return false;
  }
  line->out_file = operands[0];
  return true;
}

// The first option of line that needs an OutFile of the files form, or
// null when none does.
static const char* FilesOption(const ReportLine& line) {
  return line.files_histogram_file != nullptr ? "--files-histogram"
         : line.top_by_files                  ? "--top-by=files"
                                              : nullptr;
}

// A result file the command line names, with its option.
struct ResultName {
  const char* option;
  const char* name;
};

static std::vector<ResultName> ResultNames(const ReportLine& line) {
  std::vector<ResultName> names;
  if (line.summary_file != nullptr) names.push_back({"--summary", line.summary_file});
  if (line.histogram_file != nullptr) names.push_back({"--histogram", line.histogram_file});
  if (line.files_histogram_file != nullptr) {
    names.push_back({"--files-histogram", line.files_histogram_file});
  }
  if (line.top_file != nullptr) names.push_back({"--top-file", line.top_file});
  return names;
}

// False, with a line for standard error in *error, when a result file is
// OutFile or the file of an earlier result option.
static bool CheckResultNames(const ReportLine& line, std::string* error) {
  std::vector<ResultName> results = ResultNames(line);
  for (size_t i = 0; i < results.size(); i++) {
    const char* rival = NamesSameFile(results[i].name, line.out_file) ? "OutFile" : nullptr;
    for (size_t j = 0; j < i && rival == nullptr; j++) {
      if (NamesSameFile(results[i].name, results[j].name)) rival = results[j].option;
    }
    if (rival == nullptr) continue;
    *error = std::string(kProgramName) + ": " + results[i].name + ": the file of '" +
             results[i].option + "' is " + rival + (rival[0] == '-' ? "'s file" : "") +
             "; name another file";
    return false;
  }
  return true;
}

// The reason of a failed status: the system's text for its errno, or its detail.
static const char* ReasonOf(const Status& status) {
  if (status.error != 0) return strerror(status.error);
  return status.detail != nullptr ? status.detail : "failed";
}

// Removes every result file of line; false (after saying why) if one stays.
static bool RemoveResults(const ReportLine& line) {
  bool removed = true;
  for (const ResultName& result : ResultNames(line)) {
    Status status = RemoveResultFile(result.name);
    if (!IsOk(status)) {
      fprintf(stderr, "%s: %s: cannot remove: %s\n", kProgramName, result.name, ReasonOf(status));
      removed = false;
    }
  }
  return removed;
}

// Says on standard error why reading OutFile stopped.
static void ReportReadFailure(const ReportLine& line, const char* name,
                              const OutFileRead& reading) {
  switch (reading.outcome) {
    case kOutFileCannotOpen:
      fprintf(stderr, "%s: %s: cannot open: %s\n", kProgramName, name, strerror(reading.error));
      break;
    case kOutFileCannotRead:
      fprintf(stderr, "%s: %s: cannot read: %s\n", kProgramName, name, strerror(reading.error));
      break;
    case kOutFileBadLine:
      fprintf(stderr, "%s: %s: line %llu: %s\n", kProgramName, name,
              static_cast<unsigned long long>(reading.scan.fault_line),
              reading.scan.fault.what.c_str());
      break;
    case kOutFileNoFiles:
      fprintf(stderr,
              "%s: %s: option '%s' needs an OutFile of a run with --files-per-block, whose lines "
              "hold the files (%s); this OutFile's first line holds none\n",
              kProgramName, name, FilesOption(line), "count TAB files TAB 96 hex characters CR LF");
      break;
    case kOutFileRead:
      break;
  }
}

// Writes the result files of line, histogram and top blocks first and the
// summary last; on a failure says why, removes those written and returns
// false.
static bool WriteResults(const ReportLine& line, const BlockTally& tally,
                         const RunSummary& summary) {
  struct Formed {
    const char* name;
    std::string bytes;
  };
  std::vector<Formed> files;
  if (line.histogram_file != nullptr) {
    files.push_back({line.histogram_file, FormatHistogram(SpectrumRows(tally))});
  }
  if (line.files_histogram_file != nullptr) {
    files.push_back({line.files_histogram_file, FormatHistogram(FilesSpectrumRows(tally))});
  }
  if (line.top_file != nullptr) {
    files.push_back({line.top_file, FormatTopBlocks(RankedTopBlocks(tally), tally.counts_files)});
  }
  if (line.summary_file != nullptr) files.push_back({line.summary_file, FormatSummary(summary)});
  for (const Formed& file : files) {
    Status written = WriteResultFile(file.name, file.bytes);
    if (!IsOk(written)) {
      fprintf(stderr, "%s: %s: cannot write: %s\n", kProgramName, file.name, ReasonOf(written));
      RemoveResults(line);
      return false;
    }
  }
  return true;
}

// Prints text on standard output; false (after saying why) if it cannot be.
static bool PrintToStandardOutput(const std::string& text) {
  errno = 0;
  bool printed = fwrite(text.data(), 1, text.size(), stdout) == text.size();
  printed = fflush(stdout) == 0 && printed;
  if (!printed) {
    fprintf(stderr, "%s: standard output: cannot write: %s\n", kProgramName,
            errno != 0 ? strerror(errno) : "write failed");
  }
  return printed;
}

// Checks the command line, reads and checks OutFile, and writes the result
// files asked for (or prints the summary); returns kExitDone, kExitFailure
// or kExitUsage as the flow at the top of this file tells.
int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  ReportLine line;
  std::string error;
  if (!ParseReportLine(argc, argv, &line, &error) ||
      (line.out_file != nullptr && !CheckResultNames(line, &error))) {
    fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  if (line.help) {
    PrintUsage();
    return kExitDone;
  }
  if (line.version) {
    printf("%s %s\n", kProgramName, kQuillfinchVersion);
    return kExitDone;
  }
  if (!RemoveResults(line)) return kExitFailure;

  BlockTally tally;
  InitBlockTally(&tally, line.top, false, line.top_by_files ? kTopByFiles : kTopByCount);
  OutFileRead reading;
  bool files_needed = FilesOption(line) != nullptr;
  if (ReadOutFile(line.out_file, kReadBlockSize, &tally, &reading, files_needed) != kOutFileRead) {
    ReportReadFailure(line, line.out_file, reading);
    return kExitFailure;
  }

  RunSummary summary{};
  summary.run_figures = false;
  summary.version = kQuillfinchVersion;
  summary.arguments.assign(argv + 1, argv + argc);
  summary.windows = reading.scan.windows;
  summary.distinct = tally.distinct;
  summary.singletons = SingletonBlocks(tally);
  summary.saturated = SaturatedBlocks(tally);
  summary.range = kEveryCount;
  summary.counts_files = reading.scan.form == kFilesLines;
  if (summary.counts_files) summary.files_rows = FilesSpectrumRows(tally);
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  bool any_result = !ResultNames(line).empty();
  if (any_result) return WriteResults(line, tally, summary) ? kExitDone : kExitFailure;
  return PrintToStandardOutput(FormatSummary(summary)) ? kExitDone : kExitFailure;
}
