// The answers are gathered in the library's plain structs and written by
// its result-file calls, which quillfinch-report's files share.
#include "run_answers.h"

#include <iterator>
#include <vector>

#include "file_names.h"
#include "run_status.h"

// The rest of answers is filled in even when the tally cannot be made, and the result alone tells
// of it. RunQuillfinch checks it before any pass runs, so the Collect and Write functions can
// count on a tally. Both line and argv are kept as pointers.
bool InitRunAnswers(RunAnswers* answers, const CommandLine* line, int argc, char* const* argv) {
  answers->line = line;
  answers->tally.reset(qf_tally_create(line->top, line->files_per_block, line->top_by_files));
  qf_run_summary* summary = &answers->summary;
  *summary = qf_run_summary{};
  summary->version = qf_version();
  // Leaves out the program's name: an argc of 4 gives 3 arguments, starting at argv[1]. Needs an
  // argc of at least 1, as the subtraction would otherwise wrap to a huge size_t.
  summary->argument_count = static_cast<size_t>(argc - 1);
  summary->arguments = argv + 1;
  summary->range = line->range;
  // Only lent to the summary: answers->tally stays the owner. Null unless files are counted per
  // block.
  summary->tally = line->files_per_block ? answers->tally.get() : nullptr;
  answers->pass_figures.clear();
  answers->first_pass_seen = false;
  answers->start = std::chrono::steady_clock::now();
  return answers->tally != nullptr;
}

std::array<AnswerFile, kAnswerFileCount> AnswerFiles(const CommandLine& line) {
  return {{{"--summary", line.summary_file},
           {"--histogram", line.histogram_file},
           {"--top-file", line.top_file},
           {"--files-histogram", line.files_histogram_file}}};
}

bool CheckAnswerFiles(const CommandLine& line, const char* in_file, const char* out_file,
                      const char* log_name, std::string* error) {
  const std::array<AnswerFile, kAnswerFileCount> results = AnswerFiles(line);
  const AnswerFile others[] = {{"OutFile", out_file}, {"InFile", in_file}, {"the log", log_name}};
  for (size_t i = 0; i < results.size(); i++) {
    if (results[i].name == nullptr) continue;
    std::vector<AnswerFile> rivals(std::begin(others), std::end(others));
    // Looks only at earlier results, so each pair is compared once and the later option is the one
    // blamed. If --summary and --top-file share a name, the clash is found at i = 2, j = 0, and
    // the message says the file of '--top-file' is --summary's file.
    for (size_t j = 0; j < i; j++) {
      if (results[j].name != nullptr) rivals.push_back(results[j]);
    }
    for (const AnswerFile& rival : rivals) {
      if (!NamesSameFile(results[i].name, rival.name)) continue;
      *error = std::string("quillfinch: ") + results[i].name + ": the file of '" +
               results[i].option + "' is " + rival.option +
               (rival.option[0] == '-' ? "'s file" : "") + "; name another file";
      return false;
    }
  }
  return true;
}

// Stops at the first removal that fails, so the files of later options may still be there.
qf_run_status RemoveStaleAnswers(const CommandLine& line) {
  for (const AnswerFile& result : AnswerFiles(line)) {
    if (result.name == nullptr) continue;
    qf_run_status removed = qf_remove_result_file(result.name);
    if (!IsOk(removed)) return removed;
  }
  return OkStatus();
}

void CollectPassAnswers(RunAnswers* answers, const qf_pass_figures* pass) {
  qf_run_summary* summary = &answers->summary;
  // Taken from the first pass instead of summed: three passes over 10 MB are 10 MB of input, not
  // 30.
  if (!answers->first_pass_seen) {
    // Every pass reads all of the input.
    summary->files = pass->files_read;
    summary->bytes = pass->stats.byte_total;
    answers->first_pass_seen = true;
  }
  uint32_t number = pass->pass_index + 1;
  summary->windows += pass->pass_window_count;
  summary->distinct += pass->stats.distinct_count;
  summary->lines_written += pass->lines_written;
  summary->lines_filtered += pass->lines_filtered;
  answers->pass_figures.push_back(
      qf_pass_figure{number, pass->pass_window_count, pass->stats.distinct_count, pass->used_length});
  qf_tally_merge(answers->tally.get(), pass->tally);
}

void CollectUnitAnswers(RunAnswers* answers, const qf_unit_figures* unit, uint32_t slot_split) {
  qf_run_summary* summary = &answers->summary;
  if (!answers->first_pass_seen) {
    // Every unit replays all of the input's shards.
    summary->files = unit->files_read;
    summary->bytes = unit->stats.byte_total;
    answers->first_pass_seen = true;
  }
  uint32_t number = unit->pass_index + 1;
  // With a slot_split of 4, an empty_length of 100 and a used_length of 1000 in each of units 0 to
  // 3, unit 0 adds 1000 and the others 900 each, 3700 for the pass. slot_split must not be 0.
  uint64_t arena_bytes = unit->used_length - (unit->unit % slot_split == 0 ? 0 : unit->empty_length);
  summary->windows += unit->windows;
  summary->distinct += unit->stats.distinct_count;
  summary->lines_written += unit->lines_written;
  summary->lines_filtered += unit->lines_filtered;
  std::vector<qf_pass_figure>& figures = answers->pass_figures;
  // Only the last figure is compared, so a pass's units must arrive one after another; a unit of
  // an earlier pass coming late would start a second figure for it.
  if (figures.empty() || figures.back().pass != number) {
    figures.push_back(qf_pass_figure{number, 0, 0, 0});
  }
  figures.back().windows += unit->windows;
  figures.back().distinct += unit->stats.distinct_count;
  figures.back().arena_bytes += arena_bytes;
}

// Writes the result files, histogram and top blocks first and the summary
// last.
static qf_run_status WriteAnswerFiles(RunAnswers* answers) {
  const CommandLine* line = answers->line;
  const qf_tally* tally = answers->tally.get();
  qf_run_summary* summary = &answers->summary;
  summary->singletons = qf_tally_singletons(tally);
  summary->saturated = qf_tally_saturated(tally);
  summary->pass_count = answers->pass_figures.size();
  // Set only now that no more figures are added, since a push_back may move the vector's storage.
  summary->pass_figures = answers->pass_figures.data();
  // Runs from InitRunAnswers to here, so the time spent writing the result files is not in it.
  summary->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - answers->start).count();
  if (line->histogram_file != nullptr) {
    qf_run_status written = qf_write_histogram_file(line->histogram_file, tally);
    if (!IsOk(written)) return written;
  }
  if (line->files_histogram_file != nullptr) {
    qf_run_status written = qf_write_files_histogram_file(line->files_histogram_file, tally);
    if (!IsOk(written)) return written;
  }
  if (line->top_file != nullptr) {
    qf_run_status written = qf_write_top_blocks_file(line->top_file, tally);
    if (!IsOk(written)) return written;
  }
  // Reached only once the other files asked for are written.
  if (line->summary_file != nullptr) {
    qf_run_status written = qf_write_summary_file(line->summary_file, summary);
    if (!IsOk(written)) return written;
  }
  return OkStatus();
}

qf_run_status WriteRunAnswers(RunAnswers* answers) {
  qf_run_status written = WriteAnswerFiles(answers);
  // A run whose answers are not all written leaves none of them.
  if (!IsOk(written)) RemoveStaleAnswers(*answers->line);
  // Gives the status of the write that failed, not that of the removal, so the caller learns the
  // cause.
  return written;
}
