// The answers of a run besides OutFile, for --summary, --histogram and
// --top: gathered from each pass as it is committed, in pass order, and
// written once the last pass is done. Their files are checked before the
// run starts (none may be OutFile, the list, the log or another of them),
// removed when OutFile is emptied, and put in place whole only when the run
// succeeds, so that a failed or interrupted run leaves none behind that
// could be taken for a whole one.
#ifndef QUILLFINCH_CLI_RUN_ANSWERS_H
#define QUILLFINCH_CLI_RUN_ANSWERS_H

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quillfinch/quillfinch_run.h"
#include "run_options.h"

struct TallyFreer {
  void operator()(qf_tally* tally) const { qf_tally_free(tally); }
};

struct RunAnswers {
  const CommandLine* line;
  std::unique_ptr<qf_tally, TallyFreer> tally;  // the committed passes', merged
  qf_run_summary summary;                       // its pass figures are pass_figures'
  std::vector<qf_pass_figure> pass_figures;     // in pass order
  bool first_pass_seen;
  std::chrono::steady_clock::time_point start;
};

// Makes answers ready for the run of line (argc and argv as main has them,
// which must outlive answers); false without memory.
bool InitRunAnswers(RunAnswers* answers, const CommandLine* line, int argc, char* const* argv);

// A result file of the command line: the option that names it and its
// name, null where the option is not given.
struct AnswerFile {
  const char* option;
  const char* name;
};
constexpr size_t kAnswerFileCount = 4;

// The result files of line, in the order of the options table.
std::array<AnswerFile, kAnswerFileCount> AnswerFiles(const CommandLine& line);

// False, with a line for standard error in *error, when a result file
// named in line is OutFile, the list, the log or another result file.
bool CheckAnswerFiles(const CommandLine& line, const char* in_file, const char* out_file,
                      const char* log_name, std::string* error);

// Removes the result files an earlier run left under the names of line.
qf_run_status RemoveStaleAnswers(const CommandLine& line);

// Adds a committed pass's figures and tally to the run's.
void CollectPassAnswers(RunAnswers* answers, const qf_pass_figures* pass);

// Adds a reduced unit's figures, units given in order (the reduce tallies
// the unit's blocks into answers' tally itself): the whole-run figures as
// a pass gives them, and the units of one pass make one pass figure, their
// windows, distinct blocks and arena bytes summed. Every unit's arena
// counts the fixed start an empty arena takes; a pass's, once: a unit
// other than the first of its pass adds its LEAFs' bytes alone, so that
// the pass's units, in whatever tasks, add up to the pass's arena bytes.
void CollectUnitAnswers(RunAnswers* answers, const qf_unit_figures* unit, uint32_t slot_split);

// Writes the result files the run was asked for.
qf_run_status WriteRunAnswers(RunAnswers* answers);

#endif
