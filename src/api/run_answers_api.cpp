// The tool's answers besides OutFile (include/quillfinch/quillfinch_run.h)
// over the engine's tallies and result files: a qf_tally is a BlockTally, a
// pass's qf_pass_tally the engine's BlockTally of that pass handed over as
// it is, and the result files are formed and written by output/, which
// quillfinch-report shares, so that both write the same bytes; its rows and
// top blocks are read as the stable interface reads a count's. The
// figures' helpers are the engine's too.
#define QF_STATIC_LINKING_ONLY 1
#include "quillfinch/quillfinch_run.h"

#include <new>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "api/run_bridge.h"
#include "common/pass_stats.h"
#include "output/block_tally.h"
#include "output/result_files.h"

// The engine's tally behind a pass's handle (run_bridge.cpp makes it).
static const BlockTally& PassTallyOf(const qf_pass_tally* tally) {
  return *reinterpret_cast<const BlockTally*>(tally);
}

qf_tally* qf_tally_create(uint32_t top_limit, int counts_files, int top_by_files) {
  qf_tally* tally = new (std::nothrow) qf_tally;
  if (tally != nullptr) {
    InitBlockTally(&tally->tally, top_limit, counts_files != 0, top_by_files != 0 ? kTopByFiles : kTopByCount);
  }
  return tally;
}

void qf_tally_free(qf_tally* tally) { delete tally; }

void qf_tally_merge(qf_tally* into, const qf_pass_tally* from) {
  MergeBlockTally(&into->tally, PassTallyOf(from));
}

uint64_t qf_tally_singletons(const qf_tally* tally) { return SingletonBlocks(tally->tally); }

uint64_t qf_tally_saturated(const qf_tally* tally) { return SaturatedBlocks(tally->tally); }

// Copies the first capacity rows of a spectrum; returns how many it has.
static size_t CopyRows(const std::vector<SpectrumRow>& spectrum, qf_histogram_row* rows, size_t capacity) {
  for (size_t i = 0; i < spectrum.size() && i < capacity; i++) {
    rows[i] = qf_histogram_row{spectrum[i].first, spectrum[i].second};
  }
  return spectrum.size();
}

size_t qf_tally_histogram(const qf_tally* tally, qf_histogram_row* rows, size_t capacity) {
  return CopyRows(SpectrumRows(tally->tally), rows, capacity);
}

size_t qf_tally_files_histogram(const qf_tally* tally, qf_histogram_row* rows, size_t capacity) {
  return CopyRows(FilesSpectrumRows(tally->tally), rows, capacity);
}

size_t qf_tally_top_blocks(const qf_tally* tally, qf_top_block* blocks, size_t capacity) {
  std::vector<TopBlock> ranked = RankedTopBlocks(tally->tally);
  for (size_t i = 0; i < ranked.size() && i < capacity; i++) {
    blocks[i].occurrences = ranked[i].count;
    blocks[i].files = ranked[i].files;
    DecodePhrase(ranked[i].phrase, blocks[i].block);
  }
  return ranked.size();
}

qf_run_status qf_write_histogram_file(const char* name, const qf_tally* tally) {
  return StatusOut(WriteResultFile(name, FormatHistogram(SpectrumRows(tally->tally))));
}

qf_run_status qf_write_files_histogram_file(const char* name, const qf_tally* tally) {
  return StatusOut(WriteResultFile(name, FormatHistogram(FilesSpectrumRows(tally->tally))));
}

qf_run_status qf_write_top_blocks_file(const char* name, const qf_tally* tally) {
  return StatusOut(WriteResultFile(
      name, FormatTopBlocks(RankedTopBlocks(tally->tally), tally->tally.counts_files)));
}

qf_run_status qf_write_summary_file(const char* name, const qf_run_summary* summary) {
  RunSummary engine;
  engine.run_figures = true;
  engine.version = summary->version;
  engine.arguments.assign(summary->arguments, summary->arguments + summary->argument_count);
  for (size_t i = 0; i < summary->pass_count; i++) {
    const qf_pass_figure& pass = summary->pass_figures[i];
    engine.passes.push_back(pass.pass);
    engine.pass_figures.push_back(PassFigure{pass.pass, pass.windows, pass.distinct, pass.arena_bytes});
  }
  engine.files = summary->files;
  engine.bytes = summary->bytes;
  engine.windows = summary->windows;
  engine.distinct = summary->distinct;
  engine.singletons = summary->singletons;
  engine.saturated = summary->saturated;
  engine.lines_written = summary->lines_written;
  engine.lines_filtered = summary->lines_filtered;
  engine.range = CountRange{summary->range.min_count, summary->range.max_count,
                            summary->range.min_files > 1 ? summary->range.min_files : 1};
  engine.seconds = summary->seconds;
  engine.counts_files = summary->tally != nullptr && summary->tally->tally.counts_files;
  if (engine.counts_files) engine.files_rows = FilesSpectrumRows(summary->tally->tally);
  return StatusOut(WriteResultFile(name, FormatSummary(engine)));
}

qf_run_status qf_remove_result_file(const char* name) { return StatusOut(RemoveResultFile(name)); }

uint64_t qf_arena_need_kb(uint64_t used_length) { return ArenaNeedKb(used_length); }

int64_t qf_now_seconds(void) { return NowSeconds(); }

int64_t qf_elapsed_seconds(int64_t start, int64_t end) { return ElapsedSeconds(start, end); }
