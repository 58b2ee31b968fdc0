// The map, the reduce and the pass log of a map-reduce count (see
// map_reduce_driver.h): each reads its options, refuses a bad one with
// one line on standard error and exit 1 before anything is created or
// emptied, runs the library's task and reports as the tool does.
//
// The stats file of a reduce holds one line per unit, after a first line
// that names the form:
//   quillfinch-unit-stats 2
//   unit=U split=K pass=P distinct=D attempts=A trees=T leaves=L depth=H
//     buffer-kb=B used=U empty=E lines=N arena=S fixed=F   (one line)
// A pass's report is formed from its K units: the counts summed, the
// depth the deepest, the arena's used length summed with the fixed start
// of an empty arena (empty) counted once, the BufferSize the largest.
// Where the arenas are of a fixed size (fixed=1), a pass whose summed used
// length one such arena could not hold is refused: a single run fails in
// it, with a report that only that run can give.
#include "map_reduce_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console_report.h"
#include "number_format.h"
#include "run_files.h"
#include "file_names.h"
#include "run_answers.h"
#include "run_failure.h"
#include "run_status.h"
#include "quillfinch/quillfinch_run.h"

static const char kStatsForm[] = "quillfinch-unit-stats 2";
static const char kStatsLine[] =
    "unit=%" SCNu32 " split=%" SCNu32 " pass=%" SCNu32 " distinct=%" SCNu32 " attempts=%" SCNu64
    " trees=%" SCNu32 " leaves=%" SCNu64 " depth=%" SCNu32 " buffer-kb=%" SCNd32 " used=%" SCNu64
    " empty=%" SCNu64 " lines=%" SCNu64 " arena=%" SCNu64 " fixed=%" SCNu32;
constexpr int kStatsFields = 14;

bool MapReduceAsked(const CommandLine& line) {
  return line.map_file != nullptr || line.reduce_runs != nullptr || line.pass_log != nullptr;
}

static int Refuse(const std::string& text) {
  fprintf(stderr, "quillfinch: %s\n", text.c_str());
  return kExitFailure;
}

// Plain decimal digits into a 64-bit value; false for anything else.
static bool ParseWide(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

// "A-B" or "A" into first and last, first <= last.
static bool ParseSpan(const std::string& text, uint64_t* first, uint64_t* last) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!ParseWide(text, first)) return false;
    *last = *first;
    return true;
  }
  return ParseWide(text.substr(0, dash), first) && ParseWide(text.substr(dash + 1), last) &&
         *first <= *last;
}

// The shard ENTRIES: FIRST-LAST, FIRST, or FIRST:FROM-TO.
static bool ParseShard(const char* entries, qf_map_config* config) {
  std::string text(entries);
  size_t colon = text.find(':');
  config->ranged = colon != std::string::npos;
  if (!config->ranged) return ParseSpan(text, &config->first_entry, &config->last_entry);
  std::string range = text.substr(colon + 1);
  size_t dash = range.find('-');
  if (!ParseWide(text.substr(0, colon), &config->first_entry) || dash == std::string::npos ||
      !ParseWide(range.substr(0, dash), &config->range_from) ||
      !ParseWide(range.substr(dash + 1), &config->range_to) || config->range_from >= config->range_to) {
    return false;
  }
  config->last_entry = config->first_entry;
  return true;
}

// Options a task does not take: a map gives no answers, a reduce those of
// its units.
static bool RefusesRunOptions(const CommandLine& line, const char* task, bool takes_answers) {
  const char* option = line.passes != QF_ALL_PASSES                ? "--passes"
                       : !takes_answers && WantsAnswers(line) ? "--summary, --histogram, --top"
                       : line.threads != 1          ? "--threads"
                       : line.progress              ? "--progress"
                                                    : nullptr;
  if (option == nullptr) return false;
  Refuse(std::string("option '") + option + "' is not taken with '" + task + "'");
  return true;
}

static int RunMap(const CommandLine& line) {
  if (line.reduce_runs != nullptr || line.pass_log != nullptr) {
    return Refuse("'--map' is not taken with '--reduce' or '--pass-log'");
  }
  if (RefusesRunOptions(line, "--map", false)) return kExitFailure;
  std::unique_ptr<qf_map_config> config(new qf_map_config());
  if (line.shard == nullptr) return Refuse("option '--map' needs '--shard=ENTRIES'");
  if (!ParseShard(line.shard, config.get())) {
    return Refuse(std::string("invalid shard '") + line.shard +
                  "' for '--shard' (FIRST-LAST, FIRST or FIRST:FROM-TO, 0-based list entries)");
  }
  if (line.argument_count != 1) return Refuse("'--map' takes one argument, InFile");
  config->in_file = line.arguments[0];
  config->run_file = line.map_file;
  config->slot_split = line.slot_split != 0 ? line.slot_split : 1;
  config->files_per_block = line.files_per_block ? 1 : 0;
  qf_run_status status = qf_map_shard(config.get());
  if (status.code != QF_OK) return ReportFailure(status, FailureScene{nullptr, nullptr, 0});
  SayRunDone();
  return kExitDone;
}

// The run files RUNS names: RUN,RUN,... or @FILE, one name a line.
static bool ReadRunNames(const char* runs, std::vector<std::string>* names) {
  std::string text;
  char separator = ',';
  if (runs[0] == '@') {
    FILE* list = fopen(runs + 1, "r");
    if (list == nullptr) return false;
    int c;
    while ((c = fgetc(list)) != EOF) text.push_back(static_cast<char>(c));
    fclose(list);
    separator = '\n';
  } else {
    text = runs;
  }
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names->push_back(name);
    at = end + 1;
  }
  return !names->empty();
}

static void FormatUnitStats(const qf_unit_figures& figures, uint32_t split, bool fixed_arena,
                            std::string* text) {
  char line[512];
  snprintf(line, sizeof line,
           "unit=%" PRIu32 " split=%" PRIu32 " pass=%" PRIu32 " distinct=%" PRIu32 " attempts=%" PRIu64
           " trees=%" PRIu32 " leaves=%" PRIu64 " depth=%" PRIu32 " buffer-kb=%" PRId32 " used=%" PRIu64
           " empty=%" PRIu64 " lines=%" PRIu64 " arena=%" PRIu64 " fixed=%d\n",
           figures.unit, split, figures.pass_index, figures.stats.distinct_count,
           figures.stats.attempt_count, figures.stats.tree_count, figures.stats.leaf_count,
           figures.stats.highest_stack_depth, figures.buffer_size_kb, figures.used_length,
           figures.empty_length, figures.lines_written, figures.arena_size, fixed_arena ? 1 : 0);
  *text += line;
}

static qf_run_status WriteText(const char* name, const std::string& text) {
  FILE* file = fopen(name, "w");
  if (file == nullptr) return qf_run_status{QF_RESULT_CANNOT_WRITE, name, errno, nullptr};
  bool failed = fwrite(text.data(), 1, text.size(), file) != text.size();
  failed = fflush(file) != 0 || failed;
  int error = errno;
  if (fclose(file) != 0 || failed) return qf_run_status{QF_RESULT_CANNOT_WRITE, name, error, "write failed"};
  return qf_run_status{QF_OK, nullptr, 0, nullptr};
}

// The log's report of a pass, "Quillfinch report:" first.
static std::string PassReportText(const qf_pass_stats& stats, int32_t buffer_size_kb, uint64_t used_length) {
  PassConsole console;
  InitPassConsole(&console, nullptr, 0);
  LogReportHeader(&console);
  LogPassReport(&console, &stats, buffer_size_kb, used_length);
  return console.log;
}

// One unit's line on the console.
static void SayUnit(const qf_unit_figures& figures, uint32_t split) {
  NumberBuffer distinct, lines;
  uint32_t ranges = QF_PASS_COUNT * split;
  printf("Unit %" PRIu32 " of %" PRIu32 " (pass #%" PRIu32 ", range %" PRIu32 " of %" PRIu32
         "): %s distinct, %s lines\n",
         figures.unit, ranges, figures.pass_index + 1, figures.unit % split + 1, split,
         FormatGrouped(distinct, figures.stats.distinct_count), FormatGrouped(lines, figures.lines_written));
}

// A failed unit: its message, and with whole passes its log lines.
static int FailUnit(const qf_run_status& status, const qf_unit_figures& figures, uint32_t split) {
  qf_pass_figures pass = {};
  pass.pass_index = figures.pass_index;
  pass.stats = figures.stats;
  pass.buffer_size_kb = figures.buffer_size_kb;
  pass.arena_size = figures.arena_size;
  pass.used_length = figures.used_length;
  pass.files_read = figures.files_read;
  PassConsole console;
  InitPassConsole(&console, nullptr, 0);
  LogReportHeader(&console);
  uint32_t ranges = QF_PASS_COUNT * split;
  char where[128];
  snprintf(where, sizeof where, "unit %" PRIu32 " of %" PRIu32 " (pass #%" PRIu32 ", range %" PRIu32 " of %" PRIu32 ")",
           figures.unit, ranges, figures.pass_index + 1, figures.unit % split + 1, split);
  FailureScene scene = {&console, &pass, 0};
  scene.unit_where = where;
  scene.unit_stored = figures.occurrences_stored;
  scene.unit_occurrences = figures.occurrences;
  int exit_code = ReportFailure(status, scene);
  if (split == 1 && (status.code == QF_ARENA_FULL || status.code == QF_ARENA_EXHAUSTED)) {
    AppendLog(console.log);
  }
  return exit_code;
}

struct ReduceFreer {
  void operator()(qf_reduce* reduce) const { qf_reduce_free(reduce); }
};

// False, with its line for standard error, when a result file is one of
// the run files, which the reduce reads.
static bool AnswersAreNotRuns(const CommandLine& line, const std::vector<std::string>& runs) {
  for (const AnswerFile& result : AnswerFiles(line)) {
    if (result.name == nullptr) continue;
    for (const std::string& run : runs) {
      if (!NamesSameFile(result.name, run.c_str())) continue;
      Refuse(std::string(result.name) + ": the file of '" + result.option +
             "' is a run file of '--reduce'; name another file");
      return false;
    }
  }
  return true;
}

// A reduce writes the answers of its units as a run with --passes writes
// those of its passes: whole-run figures as every pass has them, the
// units of a pass made one pass figure (CollectUnitAnswers), and the
// tally every unit's blocks are merged into.
static int RunReduce(const CommandLine& line, int argc, char* const* argv) {
  if (line.pass_log != nullptr) return Refuse("'--reduce' is not taken with '--pass-log'");
  if (RefusesRunOptions(line, "--reduce", true)) return kExitFailure;
  if (line.units == nullptr) return Refuse("option '--reduce' needs '--units=A-B'");
  uint64_t first_unit, last_unit;
  if (!ParseSpan(line.units, &first_unit, &last_unit)) {
    return Refuse(std::string("invalid units '") + line.units + "' for '--units' (A-B, 0-based)");
  }
  if (!ArgumentCountAccepted(line.argument_count)) {
    return Refuse("'--reduce' takes InFile OutFile [BufferSize] [SortMethod] [TreeMethod]");
  }
  RunOptions options;
  if (!ResolveRunOptions(line.argument_count, line.arguments, &options)) {
    return Refuse("TreeMethod is not one of y, Y, z, Z");
  }
  if (line.buffer_size_given && !line.buffer_size_auto) options.buffer_size_kb = line.buffer_size_kb;
  std::vector<std::string> names;
  if (!ReadRunNames(line.reduce_runs, &names)) {
    return Refuse(std::string("no run files in '") + line.reduce_runs + "' for '--reduce'");
  }
  if (!AnswersAreNotRuns(line, names)) return kExitFailure;
  const bool answering = WantsAnswers(line);
  RunAnswers answers;
  if (!InitRunAnswers(&answers, &line, argc, argv)) {
    return ReportFailure(MakeStatus(QF_ALLOCATION_DENIED, nullptr, ENOMEM, nullptr),
                         FailureScene{nullptr, nullptr, 0});
  }
  std::vector<const char*> pointers;
  for (const std::string& name : names) pointers.push_back(name.c_str());
  qf_reduce_config config = {};
  config.run_files = pointers.data();
  config.run_count = static_cast<uint32_t>(pointers.size());
  config.storage_mode = options.storage_mode;
  config.buffer_size_kb = options.buffer_size_kb;
  config.self_sizing = line.buffer_size_auto ? 1 : 0;
  config.counted = options.counted ? 1 : 0;
  config.range = line.range;
  config.tally = answering ? answers.tally.get() : nullptr;
  qf_reduce* opened = nullptr;
  qf_run_status status = qf_reduce_open(&config, &opened);
  const FailureScene none = {nullptr, nullptr, 0};
  if (status.code != QF_OK) return ReportFailure(status, none);
  std::unique_ptr<qf_reduce, ReduceFreer> reduce(opened);
  uint32_t split = qf_reduce_slot_split(reduce.get());
  if (line.slot_split != 0 && line.slot_split != split) {
    return Refuse("'--slot-split=" + std::to_string(line.slot_split) +
                  "' but the run files have a slot split of " + std::to_string(split));
  }
  if (last_unit >= QF_PASS_COUNT * split) {
    return Refuse(std::string("invalid units '") + line.units + "' for '--units' (0 to " +
                  std::to_string(QF_PASS_COUNT * split - 1) + " with a slot split of " +
                  std::to_string(split) + ")");
  }
  if (qf_reduce_counts_files(reduce.get()) && !options.counted) {
    return Refuse("the run files count files per block: TreeMethod Y or Z");
  }
  if (!qf_reduce_counts_files(reduce.get()) && (line.files_per_block || line.min_files_given)) {
    return Refuse("option '--files-per-block' needs run files of maps with '--files-per-block'");
  }
  if (qf_reduce_counts_files(reduce.get()) && answering && !line.files_per_block) {
    return Refuse("the run files count files per block: their answers need '--files-per-block'");
  }
  // OutFile is taken as a run takes it, with the same refusals.
  const char* out_name = options.out_file;
  qf_run_status role = OutFileRole(out_name, options.in_file, options.storage_mode);
  if (role.code != QF_OK) return ReportFailure(role, none);
  int out = -1;
  qf_run_status taken = qf_reduce_take_out_file(reduce.get(), options.in_file, out_name, &out);
  if (taken.code != QF_OK) return ReportFailure(taken, none);
  qf_run_status removed = RemoveStaleAnswers(line);
  if (removed.code != QF_OK) return ReportFailure(removed, none);
  std::string stats = std::string(kStatsForm) + "\n";
  int exit_code = kExitDone;
  for (uint64_t unit = first_unit; unit <= last_unit && exit_code == kExitDone; unit++) {
    qf_unit_figures figures = {};
    status = qf_reduce_unit(reduce.get(), static_cast<uint32_t>(unit), out, out_name, &figures);
    if (status.code != QF_OK) {
      exit_code = FailUnit(status, figures, split);
      break;
    }
    SayUnit(figures, split);
    if (answering) CollectUnitAnswers(&answers, &figures, split);
    FormatUnitStats(figures, split, !line.buffer_size_auto, &stats);
    if (split == 1) {
      qf_run_status logged = AppendLog(PassReportText(figures.stats, figures.buffer_size_kb, figures.used_length));
      if (logged.code != QF_OK) exit_code = ReportFailure(logged, none);
    }
  }
  qf_run_status closed = qf_reduce_close_out_file(reduce.get());
  if (closed.code != QF_OK && exit_code == kExitDone) exit_code = ReportFailure(closed, none);
  if (exit_code == kExitDone && line.stats_file != nullptr) {
    qf_run_status written = WriteText(line.stats_file, stats);
    if (written.code != QF_OK) exit_code = ReportFailure(written, none);
  }
  if (exit_code == kExitDone && answering) {
    qf_run_status written = WriteRunAnswers(&answers);
    if (written.code != QF_OK) exit_code = ReportFailure(written, none);
  }
  if (exit_code == kExitDone) SayRunDone();
  return exit_code;
}

// One unit's figures as a stats line gives them.
struct UnitStats {
  uint32_t unit, split, pass;
  qf_pass_stats stats;
  int32_t buffer_size_kb;
  uint64_t used_length, empty_length, lines;
  uint64_t arena_size;
  uint32_t fixed_arena;
};

// Reads the stats file name into units; false with *error set.
static bool ReadStats(const std::string& name, std::vector<UnitStats>* units, std::string* error) {
  FILE* file = fopen(name.c_str(), "r");
  if (file == nullptr) {
    *error = name + ": " + strerror(errno);
    return false;
  }
  char text[1024];
  bool good = fgets(text, sizeof text, file) != nullptr &&
              strncmp(text, kStatsForm, sizeof kStatsForm - 1) == 0 && text[sizeof kStatsForm - 1] == '\n';
  while (good && fgets(text, sizeof text, file) != nullptr) {
    UnitStats unit = {};
    good = sscanf(text, kStatsLine, &unit.unit, &unit.split, &unit.pass, &unit.stats.distinct_count,
                  &unit.stats.attempt_count, &unit.stats.tree_count, &unit.stats.leaf_count,
                  &unit.stats.highest_stack_depth, &unit.buffer_size_kb, &unit.used_length,
                  &unit.empty_length, &unit.lines, &unit.arena_size, &unit.fixed_arena) == kStatsFields &&
           unit.fixed_arena <= 1 &&
           unit.split >= 1 && unit.split <= QF_MAX_SLOT_SPLIT && unit.pass < QF_PASS_COUNT &&
           unit.unit / unit.split == unit.pass;
    if (good) units->push_back(unit);
  }
  fclose(file);
  if (!good) *error = name + ": not a stats file of a reduce";
  return good;
}

static int RunPassLog(const CommandLine& line) {
  if (line.argument_count != 0) return Refuse("'--pass-log' takes no other argument");
  std::vector<std::string> names;
  if (!ReadRunNames(line.pass_log, &names)) return Refuse("no stats files for '--pass-log'");
  std::vector<UnitStats> units;
  std::string error;
  for (const std::string& name : names) {
    if (!ReadStats(name, &units, &error)) return Refuse(error);
  }
  // By pass, the units of each in range order.
  std::map<uint32_t, std::map<uint32_t, UnitStats>> passes;
  for (const UnitStats& unit : units) {
    auto& ranges = passes[unit.pass];
    if (!ranges.empty() && ranges.begin()->second.split != unit.split) {
      return Refuse("pass #" + std::to_string(unit.pass + 1) + " has units of two slot splits");
    }
    if (!ranges.emplace(unit.unit % unit.split, unit).second) {
      return Refuse("unit " + std::to_string(unit.unit) + " is given twice");
    }
  }
  std::string log;
  for (const auto& pass : passes) {
    const auto& ranges = pass.second;
    uint32_t split = ranges.begin()->second.split;
    if (ranges.size() != split) {
      return Refuse("pass #" + std::to_string(pass.first + 1) + " lacks units: " +
                    std::to_string(ranges.size()) + " of " + std::to_string(split) + " given");
    }
    qf_pass_stats stats = {};
    int32_t buffer_size_kb = 0;
    uint64_t used = 0;
    for (const auto& range : ranges) {
      const UnitStats& unit = range.second;
      stats.distinct_count += unit.stats.distinct_count;
      stats.attempt_count += unit.stats.attempt_count;
      stats.tree_count += unit.stats.tree_count;
      stats.leaf_count += unit.stats.leaf_count;
      if (unit.stats.highest_stack_depth > stats.highest_stack_depth) {
        stats.highest_stack_depth = unit.stats.highest_stack_depth;
      }
      if (unit.buffer_size_kb > buffer_size_kb) buffer_size_kb = unit.buffer_size_kb;
      // Each unit's arena counts the fixed start of an arena; a pass's, once.
      used += unit.used_length - (range.first == 0 ? 0 : unit.empty_length);
    }
    // A fixed arena takes a LEAF only while more than one LEAF's bytes are
    // left, so a single run's arena held the pass if it ends with a byte
    // or more to spare.
    const UnitStats& first = ranges.begin()->second;
    if (split > 1 && first.fixed_arena == 1 && used >= first.arena_size) {
      return Refuse("pass #" + std::to_string(pass.first + 1) + ": its units' LEAFs take " +
                    std::to_string(used) + " bytes, more than one arena of BufferSize " +
                    std::to_string(buffer_size_kb) + " KB holds (" + std::to_string(first.arena_size) +
                    "); one run fails in this pass: run it alone (--passes=" +
                    std::to_string(pass.first + 1) + ") for its report");
    }
    log += PassReportText(stats, buffer_size_kb, used);
  }
  qf_run_status logged = AppendLog(log);
  if (logged.code != QF_OK) return ReportFailure(logged, FailureScene{nullptr, nullptr, 0});
  SayRunDone();
  return kExitDone;
}

int RunMapReduceTask(const CommandLine& line, int argc, char* const* argv) {
  if (line.map_file != nullptr) return RunMap(line);
  if (line.reduce_runs != nullptr) return RunReduce(line, argc, argv);
  return RunPassLog(line);
}
