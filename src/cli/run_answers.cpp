#include "cli/run_answers.h"

#include <iterator>
#include <vector>

#include "common/file_names.h"
#include "common/version.h"

void InitRunAnswers(RunAnswers* answers, const CommandLine* line, int argc, char* const* argv) {
  answers->line = line;
  InitBlockTally(&answers->tally, line->top);
  RunSummary* summary = &answers->summary;
  summary->run_figures = true;
  summary->version = kQuillfinchVersion;
  summary->arguments.assign(argv + 1, argv + argc);
  summary->passes.clear();
  summary->files = summary->bytes = summary->windows = 0;
  summary->distinct = summary->singletons = summary->saturated = 0;
  summary->lines_written = summary->lines_filtered = 0;
  summary->range = line->range;
  summary->pass_figures.clear();
  summary->seconds = 0;
  answers->first_pass_seen = false;
  answers->start = std::chrono::steady_clock::now();
}

bool CheckAnswerFiles(const CommandLine& line, const char* in_file, const char* out_file,
                      const char* log_name, std::string* error) {
  struct Named {
    const char* option;
    const char* name;
  };
  const Named results[] = {{"--summary", line.summary_file},
                           {"--histogram", line.histogram_file},
                           {"--top-file", line.top_file}};
  const Named others[] = {{"OutFile", out_file}, {"InFile", in_file}, {"the log", log_name}};
  for (size_t i = 0; i < sizeof results / sizeof results[0]; i++) {
    if (results[i].name == nullptr) continue;
    std::vector<Named> rivals(std::begin(others), std::end(others));
    for (size_t j = 0; j < i; j++) {
      if (results[j].name != nullptr) rivals.push_back(results[j]);
    }
    for (const Named& rival : rivals) {
      if (!NamesSameFile(results[i].name, rival.name)) continue;
      *error = std::string("quillfinch: ") + results[i].name + ": the file of '" +
               results[i].option + "' is " + rival.option +
               (rival.option[0] == '-' ? "'s file" : "") + "; name another file";
      return false;
    }
  }
  return true;
}

Status RemoveStaleAnswers(const CommandLine& line) {
  const char* names[] = {line.summary_file, line.histogram_file, line.top_file};
  for (const char* name : names) {
    if (name == nullptr) continue;
    Status removed = RemoveResultFile(name);
    if (!IsOk(removed)) return removed;
  }
  return OkStatus();
}

void CollectPassAnswers(RunAnswers* answers, const PassFigures* pass) {
  RunSummary* summary = &answers->summary;
  if (!answers->first_pass_seen) {
    // Every pass reads all of the input.
    summary->files = pass->files_read;
    summary->bytes = pass->stats.byte_total;
    answers->first_pass_seen = true;
  }
  uint32_t number = pass->pass_index + 1;
  summary->passes.push_back(number);
  summary->windows += pass->pass_window_count;
  summary->distinct += pass->stats.distinct_count;
  summary->lines_written += pass->lines_written;
  summary->lines_filtered += pass->lines_filtered;
  summary->pass_figures.push_back(PassFigure{number, pass->pass_window_count,
                                             pass->stats.distinct_count, pass->used_length});
  MergeBlockTally(&answers->tally, *pass->tally);
}

// Writes the result files, histogram and top blocks first and the summary
// last.
static Status WriteAnswerFiles(RunAnswers* answers) {
  const CommandLine* line = answers->line;
  RunSummary* summary = &answers->summary;
  summary->singletons = SingletonBlocks(answers->tally);
  summary->saturated = SaturatedBlocks(answers->tally);
  summary->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - answers->start).count();
  if (line->histogram_file != nullptr) {
    Status written = WriteResultFile(line->histogram_file, FormatHistogram(SpectrumRows(answers->tally)));
    if (!IsOk(written)) return written;
  }
  if (line->top_file != nullptr) {
    Status written = WriteResultFile(line->top_file, FormatTopBlocks(RankedTopBlocks(answers->tally)));
    if (!IsOk(written)) return written;
  }
  if (line->summary_file != nullptr) {
    Status written = WriteResultFile(line->summary_file, FormatSummary(*summary));
    if (!IsOk(written)) return written;
  }
  return OkStatus();
}

Status WriteRunAnswers(RunAnswers* answers) {
  Status written = WriteAnswerFiles(answers);
  // A run whose answers are not all written leaves none of them.
  if (!IsOk(written)) RemoveStaleAnswers(*answers->line);
  return written;
}
