// The result files of a run, besides OutFile: the summary (one JSON
// object), the count spectrum (the histogram) and the top blocks. The
// formats are written down in doc/file_formats.md. Each file is formed
// whole in memory (they are small: a row per count that occurs, a line per
// top block) and put in place by a rename, so that a reader never finds a
// torn one under its name.
#ifndef QUILLFINCH_OUTPUT_RESULT_FILES_H
#define QUILLFINCH_OUTPUT_RESULT_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "output/block_tally.h"

// What one selected pass did.
struct PassFigure {
  uint32_t pass;         // 1 to 32
  uint64_t windows;      // windows whose block falls in the pass
  uint64_t distinct;     // blocks it stored
  uint64_t arena_bytes;  // bytes of its arena its LEAFs took
};

// The figures of a summary. A run knows them all; a reader of an earlier
// run's OutFile knows only those its lines tell (run_figures false): the
// members of the input, the passes and the lines are then left out.
struct RunSummary {
  bool run_figures;
  std::string version;
  std::vector<std::string> arguments;  // after the program's name, as given
  std::vector<uint32_t> passes;        // 1 to 32, ascending
  uint64_t files;
  uint64_t bytes;
  uint64_t windows;
  uint64_t distinct;
  uint64_t singletons;
  uint64_t saturated;
  uint64_t lines_written;
  uint64_t lines_filtered;
  CountRange range;
  std::vector<PassFigure> pass_figures;
  double seconds;
  bool counts_files = false;            // the run counted the files of each block
  std::vector<SpectrumRow> files_rows;  // then: its files spectrum
};

// The summary as its JSON text, members in their fixed order, ended by LF.
std::string FormatSummary(const RunSummary& summary);

// The histogram: "COUNT BLOCKS" LF per row, ascending.
std::string FormatHistogram(const std::vector<SpectrumRow>& rows);

// The top blocks, best first: "COUNT" TAB phrase TAB text LF each; with
// files, "COUNT" TAB "FILES" TAB phrase TAB text LF.
std::string FormatTopBlocks(const std::vector<TopBlock>& ranked, bool files);

// Appends the block of a phrase as readable text: printable ASCII as it
// is but the backslash (\\), \n \r \t, and \xHH for every other byte.
void AppendBlockText(std::string* text, const char* phrase);

// Writes bytes to the file `name` through a temporary file in the same
// folder and a rename; on failure nothing is left under either name but
// what was there before.
Status WriteResultFile(const char* name, const std::string& bytes);

// Removes a result file left by an earlier run; a missing one is fine.
Status RemoveResultFile(const char* name);

#endif
