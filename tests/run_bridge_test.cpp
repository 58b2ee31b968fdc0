// The library's run (quillfinch/quillfinch_run.h), on which the tool is
// built, is the engine's run seen through plain C structs: the same events,
// in the same order, with every field the same, the tallies the same, a
// sink's refusal carried through unchanged, and the same OutFile. Each case
// runs once through the engine's own calls and once through the library's,
// on the same inputs, and compares everything the sinks heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/quillfinch_run.h"
#include "output/block_tally.h"
#include "output/result_files.h"
#include "quillfinch/quillfinch_run.h"
#include "scratch_folder.h"

namespace {

// A code of the test's own, which the sink refuses a pass with.
constexpr int kRefusalCode = QF_FIRST_CALLER_CODE + 1;
constexpr char kRefusalName[] = "refused-pass";
constexpr char kRefusalDetail[] = "the sink's refusal";
constexpr int kInputFiles = 3;
constexpr size_t kInputBytes = 30000;
constexpr uint32_t kTopBlocks = 5;

struct BridgeCase {
  const char* name;
  qf_storage_mode mode;
  bool counted;
  bool tallies;
  uint32_t passes;      // bit p: pass index p
  uint32_t threads;
  uint32_t min_count;
  int refuse_order;     // the pass whose admission the sink refuses, or -1
  bool in_order;        // one pass at a time: the events compare in order
};

const BridgeCase kCases[] = {
    {"memory, counted, tallied", QF_MEMORY_MODE, true, true, 0x0Bu, 1, 1, -1, true},
    {"swap file, uncounted, filtered", QF_SWAP_MODE, false, false, 0x04u, 1, 2, -1, true},
    {"a pass refused by its sink", QF_MEMORY_MODE, true, false, 0x07u, 1, 1, 1, true},
    {"passes at once, tallied", QF_MEMORY_MODE, true, true, 0x0Fu, 3, 1, -1, false},
};

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

struct Heard {
  std::mutex lock;
  std::vector<std::string> events;
  const BridgeCase* run_case;
  const ScratchFolder* folder;
};

// A pass's tally as the result files show it: its histogram, its top
// blocks, its singletons and saturated blocks. The engine's, formed by the
// engine; the library's, written by the library from a run-level tally of
// its own into which the pass's is merged.
std::string TallyText(const BlockTally* tally, Heard*) {
  std::string text = FormatHistogram(SpectrumRows(*tally)) + FormatTopBlocks(RankedTopBlocks(*tally), false) +
                     std::to_string(SingletonBlocks(*tally)) + " " + std::to_string(SaturatedBlocks(*tally));
  for (const SpectrumRow& row : SpectrumRows(*tally)) {
    text += " row " + std::to_string(row.first) + " " + std::to_string(row.second);
  }
  for (const TopBlock& top : RankedTopBlocks(*tally)) {
    text += " top " + std::to_string(top.count) + " " + std::string(top.phrase, kPhraseLength);
  }
  return text;
}
std::string TallyText(const qf_pass_tally* pass_tally, Heard* heard) {
  qf_tally* tally = qf_tally_create(kTopBlocks, 0, 0);
  qf_tally_merge(tally, pass_tally);
  std::string histogram = heard->folder->Path("histogram"), top_path = heard->folder->Path("top");
  EXPECT_EQ(qf_write_histogram_file(histogram.c_str(), tally).code, QF_OK);
  EXPECT_EQ(qf_write_top_blocks_file(top_path.c_str(), tally).code, QF_OK);
  std::string text = heard->folder->Read("histogram") + heard->folder->Read("top") +
                     std::to_string(qf_tally_singletons(tally)) + " " + std::to_string(qf_tally_saturated(tally));
  std::vector<qf_histogram_row> rows(qf_tally_histogram(tally, nullptr, 0));
  qf_tally_histogram(tally, rows.data(), rows.size());
  for (const qf_histogram_row& row : rows) {
    text += " row " + std::to_string(row.occurrences) + " " + std::to_string(row.blocks);
  }
  std::vector<qf_top_block> tops(qf_tally_top_blocks(tally, nullptr, 0));
  qf_tally_top_blocks(tally, tops.data(), tops.size());
  for (const qf_top_block& top : tops) {
    text += " top " + std::to_string(top.occurrences) + " ";
    for (uint8_t byte : top.block) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02X", byte);
      text += hex;
    }
  }
  qf_tally_free(tally);
  return text;
}

// One line of text per event, of every field the event carries; the
// engine's events and the library's have fields of the same names.
template <typename Event>
std::string EventText(const Event& event, Heard* heard) {
  std::string text = std::to_string(event.kind) + " order " + std::to_string(event.order) + " pass " +
                     std::to_string(event.pass_index) + " value " + std::to_string(event.value);
  if (event.report != nullptr) {
    const auto& r = *event.report;
    text += " report " + std::to_string(r.kind) + " " + std::to_string(r.value) + " " + std::to_string(r.rate) +
            " " + std::to_string(r.phrase_count) + " " + std::to_string(r.distinct_count) + " " +
            std::to_string(r.done) + " " + std::to_string(r.closing ? 1 : 0);
  }
  if (event.figures != nullptr) {
    const auto& f = *event.figures;
    const auto& s = f.stats;
    const uint64_t numbers[] = {s.phrase_count, s.byte_total, s.distinct_count, s.attempt_count, s.tree_count,
                                s.leaf_count, s.highest_stack_depth, s.shake_count,
                                static_cast<uint64_t>(f.reading_seconds), static_cast<uint64_t>(f.shaking_seconds),
                                static_cast<uint64_t>(f.buffer_size_kb), f.arena_size, f.used_length,
                                f.bytes_before_failure, f.input_bytes, f.files_read, f.pass_window_count,
                                f.lines_written, f.lines_filtered};
    text += " figures " + std::to_string(f.pass_index);
    for (uint64_t number : numbers) text += " " + std::to_string(number);
    if (f.tally != nullptr) text += " tally " + TallyText(f.tally, heard);
  }
  text += " status " + std::to_string(event.status.code) + " " + Text(event.status.name) + " " +
          std::to_string(event.status.error) + " " + Text(event.status.detail);
  text += " fewer " + std::to_string(event.asked) + " " + std::to_string(event.reason) + " " +
          std::to_string(event.arena_kb) + " " + std::to_string(event.megabytes) + " " + Text(event.detail);
  return text;
}

// Records an event; true when the sink refuses it.
template <typename Event>
bool Hear(Heard* heard, const Event& event, bool admission) {
  std::lock_guard<std::mutex> hold(heard->lock);
  heard->events.push_back(EventText(event, heard));
  return admission && static_cast<int>(event.order) == heard->run_case->refuse_order;
}

Status EngineSay(void* context, const RunEvent& event) {
  if (Hear(static_cast<Heard*>(context), event, event.kind == kRunPassAdmit)) {
    return Status{static_cast<StatusCode>(kRefusalCode), kRefusalName, 0, kRefusalDetail};
  }
  return OkStatus();
}

qf_run_status LibrarySay(void* context, const qf_run_event* event) {
  if (Hear(static_cast<Heard*>(context), *event, event->kind == QF_RUN_PASS_ADMIT)) {
    return qf_run_status{kRefusalCode, kRefusalName, 0, kRefusalDetail};
  }
  return qf_run_status{QF_OK, nullptr, 0, nullptr};
}

std::string OutcomeText(int code, bool pass_failed, uint64_t distinct, uint64_t arena_kb, uint64_t last) {
  return std::to_string(code) + " " + std::to_string(pass_failed ? 1 : 0) + " " + std::to_string(distinct) +
         " " + std::to_string(arena_kb) + " " + std::to_string(last);
}

// The files of a case: the inputs and their list.
struct CaseFiles {
  explicit CaseFiles(const ScratchFolder& folder) {
    std::string list;
    for (int i = 0; i < kInputFiles; i++) {
      std::string name = "input" + std::to_string(i);
      // The first and the last input are alike: their blocks occur twice.
      folder.Write(name, PseudoRandomBytes(kInputBytes, static_cast<uint32_t>(i % 2 + 1)));
      list += folder.Path(name) + "\n";
    }
    folder.Write("files.lst", list);
  }
};

// The configuration of a case, for either side (their fields have the same
// names); the names must outlive it.
template <typename Config>
Config ConfigOf(const BridgeCase& c, const std::string& list, const std::string& out,
                const std::string& swap_folder) {
  Config config = {};
  config.in_file = list.c_str();
  config.out_file = out.c_str();
  config.storage_mode = static_cast<decltype(config.storage_mode)>(c.mode);
  config.buffer_size_kb = QF_MIN_BUFFER_SIZE_KB;
  config.self_sizing = true;
  config.counted = c.counted;
  config.threads = c.threads;
  config.passes = c.passes;
  config.tallies = c.tallies;
  config.top_limit = c.tallies ? kTopBlocks : 0;
  config.range = decltype(config.range){c.min_count, QF_COUNT_LIMIT, 1};
  config.waves = true;
  config.swap_folder = swap_folder.c_str();
  return config;
}

// The case run by the engine's own calls; the outcome's text.
std::string RunThroughEngine(const BridgeCase& c, const std::string& list, const std::string& out,
                             const std::string& swap_folder, Heard* heard) {
  RunConfig config = ConfigOf<RunConfig>(c, list, out, swap_folder);
  EngineRun* run = CreateRun(&config);
  EXPECT_NE(run, nullptr);
  EXPECT_TRUE(IsOk(OpenRunFiles(run, false)));
  EXPECT_TRUE(IsOk(EmptyRunOutFile(run)));
  RunSink sink = {heard, EngineSay};
  RunOutcome outcome = ExecuteRun(run, &sink);
  if (!outcome.pass_failed) {
    EXPECT_TRUE(IsOk(CloseRun(run, &sink)));
  }
  FinishRun(run);
  FreeRun(run);
  return OutcomeText(outcome.status.code, outcome.pass_failed, outcome.distinct_count, outcome.arena_kb,
                     outcome.last_phrase_count);
}

// The case run by the library's calls.
std::string RunThroughLibrary(const BridgeCase& c, const std::string& list, const std::string& out,
                              const std::string& swap_folder, Heard* heard) {
  qf_run_config config = ConfigOf<qf_run_config>(c, list, out, swap_folder);
  qf_run* run = qf_run_create(&config);
  EXPECT_NE(run, nullptr);
  EXPECT_EQ(qf_run_open_files(run, 0).code, QF_OK);
  EXPECT_EQ(qf_run_empty_out_file(run).code, QF_OK);
  qf_run_sink sink = {heard, LibrarySay};
  qf_run_outcome outcome = qf_run_execute(run, &sink);
  if (!outcome.pass_failed) {
    EXPECT_EQ(qf_run_close(run, &sink).code, QF_OK);
  }
  qf_run_finish(run);
  qf_run_free(run);
  return OutcomeText(outcome.status.code, outcome.pass_failed != 0, outcome.distinct_count, outcome.arena_kb,
                     outcome.last_phrase_count);
}

TEST(RunBridgeTest, TheLibrarysRunHearsWhatTheEnginesRunTells) {
  for (const BridgeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder("quillfinch-bridge");
    CaseFiles files(folder);
    std::string list = folder.Path("files.lst");
    Heard engine_heard, library_heard;
    engine_heard.run_case = library_heard.run_case = &c;
    engine_heard.folder = library_heard.folder = &folder;
    std::string swap_folder = folder.Path("");
    std::string engine_outcome =
        RunThroughEngine(c, list, folder.Path("engine.out"), swap_folder, &engine_heard);
    std::string library_outcome =
        RunThroughLibrary(c, list, folder.Path("library.out"), swap_folder, &library_heard);
    EXPECT_EQ(engine_outcome, library_outcome);
    EXPECT_EQ(folder.Read("engine.out"), folder.Read("library.out"));
    EXPECT_FALSE(folder.Read("engine.out").empty());
    if (!c.in_order) {
      // Passes at once tell their events in an order of their own.
      std::sort(engine_heard.events.begin(), engine_heard.events.end());
      std::sort(library_heard.events.begin(), library_heard.events.end());
    }
    EXPECT_EQ(engine_heard.events, library_heard.events);
    if (c.refuse_order >= 0) {
      // The refusal came back to the sink as the failed pass's status.
      std::string refusal = " status " + std::to_string(kRefusalCode) + " " + kRefusalName + " 0 " + kRefusalDetail;
      bool told = std::any_of(library_heard.events.begin(), library_heard.events.end(),
                              [&refusal](const std::string& e) { return e.find(refusal) != std::string::npos; });
      EXPECT_TRUE(told);
    }
  }
}

}  // namespace
