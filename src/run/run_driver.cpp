#include "run/run_driver.h"

#include <cerrno>
#include <cstdio>

#include "extract/block_hash.h"
#include "extract/input_reader.h"
#include "output/phrase_writer.h"
#include "output/tree_shaking.h"
#include "run/help_screen.h"
#include "run/run_failure.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "store/leaf_store.h"

static const char kLogName[] = "Quillfinch.LOG";
constexpr uint32_t kSweepLineSlots = 16384;  // slots between two sweep lines
constexpr uint32_t kSweepLines = (kSlotMask + 1) / kSweepLineSlots;
// How many trees ahead of the one being shaken a root, and its children,
// are fetched.
constexpr uint32_t kRootLookahead = 8;
constexpr uint32_t kChildLookahead = 4;

static void EmptyOutFile(const char* name) {
  FILE* file = fopen(name, "wb+");
  if (file == nullptr) FailRun(kExitFailure, "Quillfinch: Can't create file %s \n", name);
  errno = 0;
  if (fclose(file) != 0) {
    FailCannotWrite(name, SystemReason("close failed"));
  }
}

// The list file's size, as a 32-bit value; the file is left at its start.
static uint32_t MeasureList(FILE* list) {
  fseeko(list, 0, SEEK_END);
  uint32_t length = static_cast<uint32_t>(ftello(list));
  fseeko(list, 0, SEEK_SET);
  return length;
}

// The roots of the trees in one sweep line's slots, in slot order.
static uint64_t line_roots[kSweepLineSlots];

static uint32_t CollectRoots(const LeafStore* store, uint32_t first_slot) {
  uint32_t count = 0;
  for (uint32_t slot = first_slot; slot < first_slot + kSweepLineSlots; slot++) {
    uint64_t root = ReadSlot(store, slot);
    line_roots[count] = root;
    count += root != 0;
  }
  return count;
}

// Visits all slots in ascending order and prints a line every 16,384 slots.
// Only the running pass's slots can hold a tree, so only their lines' stretch
// of the table is looked at; each tree's root, and a little later its
// children, are fetched a few trees before the tree is shaken.
static void SweepHashTable(LeafStore* store, uint32_t pass_index, PhraseWriter* writer,
                           PassStats* stats, int64_t shaking_start) {
  for (uint32_t line = 0; line < kSweepLines; line++) {
    uint32_t first_slot = line * kSweepLineSlots;
    uint64_t seconds = static_cast<uint64_t>(ElapsedSeconds(shaking_start, NowSeconds()));
    PrintFlushingLine((UINT64_C(100) * first_slot) >> 24, stats->shake_count / seconds, false);
    if (PassOfSlot(first_slot) != pass_index) continue;
    uint32_t trees = CollectRoots(store, first_slot);
    for (uint32_t tree = 0; tree < trees; tree++) {
      if (tree + kRootLookahead < trees) PrefetchLeaf(store, line_roots[tree + kRootLookahead]);
      if (tree + kChildLookahead < trees) PrefetchChildren(store, line_roots[tree + kChildLookahead]);
      ShakeTree(store, line_roots[tree], writer, stats);
    }
  }
}

static void CloseLog(FILE* log) {
  errno = 0;
  bool failed = fflush(log) != 0 || ferror(log);
  if (fclose(log) != 0 || failed) {
    FailCannotWrite(kLogName, SystemReason("write failed"));
  }
}

// Opening: the pass header, the list file and its length, the log, and the
// run options, which are the same in every pass (a rejection therefore
// always comes in pass 1).
static FILE* OpenPass(uint32_t pass_index, int argument_count, char* const* arguments,
                      uint32_t* list_length, FILE** log, RunOptions* options) {
  PrintPassHeader(pass_index);
  const char* in_file = arguments[0];
  FILE* list = OpenRegularFile(in_file);
  if (list == nullptr) FailCannotOpen(in_file);
  *list_length = MeasureList(list);
  PrintListLength(*list_length);

  *log = fopen(kLogName, "a+");
  if (*log == nullptr) FailRun(kExitFailure, "Quillfinch: Can't open file Quillfinch.LOG.\n");

  if (!ResolveRunOptions(argument_count, arguments, options)) {
    FailRun(kExitFailure, "Quillfinch: In this particular revision 'x' option is disabled.\n");
  }
  return list;
}

// Reading: every input file through the window, the hash and the store;
// the list file is closed by the end.
static void ReadPassInput(uint32_t pass_index, FILE* list, const char* in_file,
                          uint32_t list_length, LeafStore* store, PassStats* stats) {
  int64_t reading_start = NowSeconds();
  stats->phrase_count = 0;
  stats->byte_total = 0;
  stats->distinct_count = 0;
  stats->attempt_count = 0;
  ReadingPass reading = {pass_index, reading_start, stats, store};
  if (list_length > 0) {
    ReadFileList(list, in_file, list_length, &reading);
  } else {
    fclose(list);
  }
  int64_t reading_end = NowSeconds();
  PrintReadingLines(stats, ElapsedSeconds(reading_start, reading_end));
}

// Shaking: every tree of the pass appended to OutFile.
static void ShakePassTrees(uint32_t pass_index, const RunOptions* options, LeafStore* store,
                           PassStats* stats) {
  int64_t shaking_start = NowSeconds();
  PhraseWriter writer;
  OpenPhraseWriter(&writer, options->out_file, options->counted);
  stats->tree_count = 0;
  stats->leaf_count = 0;
  stats->highest_stack_depth = 0;
  stats->shake_count = 0;
  SweepHashTable(store, pass_index, &writer, stats, shaking_start);
  ClosePhraseWriter(&writer);
  int64_t shaking_end = NowSeconds();
  int64_t shaking_seconds = ElapsedSeconds(shaking_start, shaking_end);
  PrintFlushingLine(100, stats->shake_count / static_cast<uint64_t>(shaking_seconds), true);
  PrintShakingTime(shaking_seconds);
}

static void RunPass(uint32_t pass_index, int argument_count, char* const* arguments,
                    RunTotals* totals, PassStats* stats) {
  uint32_t list_length;
  FILE* log;
  RunOptions options;
  FILE* list = OpenPass(pass_index, argument_count, arguments, &list_length, &log, &options);

  LeafStore store;
  SetUpHashTable(&store);
  SetUpArena(&store, options.storage_mode, options.buffer_size_kb);
  store.log = log;
  WriteReportHeader(log);

  ReadPassInput(pass_index, list, options.in_file, list_length, &store, stats);
  ShakePassTrees(pass_index, &options, &store, stats);

  uint64_t used_length = UsedLength(&store);
  WritePassReport(log, stats, options.buffer_size_kb, used_length);
  ReleaseStore(&store);
  CloseLog(log);
  PrintPassDone();

  totals->arena_kb += ArenaNeedKb(used_length);
  totals->distinct_count += stats->distinct_count;
}

int RunQuillfinch(int argc, char** argv) {
  PrintBanner();
  int argument_count = argc - 1;
  if (!ArgumentCountAccepted(argument_count)) {
    PrintHelpScreen();
    return kExitFailure;
  }
  char* const* arguments = argv + 1;
  int64_t run_start = NowSeconds();
  EmptyOutFile(arguments[1]);
  RunTotals totals = {0, 0};
  PassStats stats = {};
  for (uint32_t pass_index = 0; pass_index < kPassCount; pass_index++) {
    RunPass(pass_index, argument_count, arguments, &totals, &stats);
  }
  int64_t run_end = NowSeconds();
  PrintRunTotals(&totals, stats.phrase_count, ElapsedSeconds(run_start, run_end));
  printf("Quillfinch: Done.\n");
  return kExitDone;
}
