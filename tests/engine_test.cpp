// The engine's public interface: a pass is a value. Passes with states of
// their own run side by side on threads and give what they give one after
// another; events reach the caller's sink; failures come back as statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/quillfinch_engine.h"
#include "scratch_folder.h"

namespace {

// A fresh working folder with one input file and its list, removed at the end.
class EngineFolder : public ScratchFolder {
 public:
  EngineFolder() : ScratchFolder("quillfinch-engine") {
    Write("a.bin", PseudoRandomBytes(200000, 2463534242u));
    Write("list", Path("a.bin") + "\n" + Path("a.bin") + "\n");
  }
};

// Counts the events of one pass by kind.
struct EventCounts {
  int counts[16] = {};
};
void CountEvent(void* context, const ReportEvent& event) {
  EventCounts* events = static_cast<EventCounts*>(context);
  if (event.kind >= 0 && event.kind < 16) events->counts[event.kind]++;
}

// What one pass leaves: its status, statistics, lines and events.
struct PassResult {
  Status status;
  std::string status_name;  // the status's name points into the pass's state
  PassStats stats;
  std::string lines;
  EventCounts events;
};

PassConfig ConfigFor(const std::string& list, uint32_t pass_index, FileLedger* ledger,
                     int32_t buffer_size_kb) {
  PassConfig config = {};
  config.pass_index = pass_index;
  config.in_file = list.c_str();
  config.store.mode = kMemoryMode;
  config.store.buffer_size_kb = buffer_size_kb;
  config.counted = true;
  config.ledger = ledger;
  return config;
}

// Runs pass pass_index into its own output file out_name.
void RunOnePass(const EngineFolder& folder, const std::string& list, uint32_t pass_index,
                FileLedger* ledger, int32_t buffer_size_kb, const std::string& out_name,
                PassResult* result) {
  std::unique_ptr<PassState> state(new PassState);
  PassConfig config = ConfigFor(list, pass_index, ledger, buffer_size_kb);
  std::string out_path = folder.Path(out_name);
  int descriptor = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(descriptor, 0);
  PassOutput output = {descriptor, out_path.c_str(), true, 0, nullptr};
  ReportSink sink = {&result->events, CountEvent};
  result->status = RunPass(state.get(), &config, &output, &sink);
  if (result->status.name != nullptr) result->status_name = result->status.name;
  result->stats = state->stats;
  close(descriptor);
  result->lines = folder.Read(out_name);
}

TEST(EngineTest, TwoPassesOnTwoThreadsGiveWhatTheyGiveOneAfterTheOther) {
  EngineFolder folder;
  const std::string list = folder.Path("list");
  const uint32_t kPasses[] = {0, 1};
  PassResult alone[2], together[2];
  FileLedger ledger_alone, ledger_together;
  for (int i = 0; i < 2; i++) {
    RunOnePass(folder, list, kPasses[i], &ledger_alone, 8000, "alone" + std::to_string(i),
               &alone[i]);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      RunOnePass(folder, list, kPasses[i], &ledger_together, 8000, "together" + std::to_string(i),
                 &together[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(IsOk(alone[i].status));
    ASSERT_TRUE(IsOk(together[i].status));
    EXPECT_GT(alone[i].stats.distinct_count, 0u);
    EXPECT_EQ(together[i].stats.distinct_count, alone[i].stats.distinct_count);
    EXPECT_EQ(together[i].stats.phrase_count, alone[i].stats.phrase_count);
    EXPECT_EQ(together[i].stats.tree_count, alone[i].stats.tree_count);
    EXPECT_EQ(together[i].stats.leaf_count, alone[i].stats.leaf_count);
    EXPECT_EQ(together[i].lines, alone[i].lines);
    EXPECT_EQ(together[i].lines.size(), alone[i].stats.distinct_count * 108u);
    for (int kind = 0; kind < 16; kind++) {
      EXPECT_EQ(together[i].events.counts[kind], alone[i].events.counts[kind]) << kind;
    }
    EXPECT_EQ(alone[i].events.counts[kReportInputFile], 2) << "one event per listed file";
  }
  EXPECT_NE(alone[0].lines, alone[1].lines);
}

TEST(EngineTest, FailuresComeBackAsStatusesNamingTheFile) {
  EngineFolder folder;
  folder.Write("missing.lst", folder.Path("nowhere.bin") + "\n");
  struct Case {
    const char* list;
    int32_t buffer_size_kb;
    StatusCode code;
    const char* name;  // the file the status names, relative to the folder
  };
  const Case kCases[] = {
      {"no-such.lst", 8000, kStatusCannotOpen, "no-such.lst"},
      {"missing.lst", 8000, kStatusCannotOpen, "nowhere.bin"},
      {"list", kMinBufferSizeKb, kStatusArenaFull, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    PassResult result;
    const std::string list = folder.Path(c.list);
    RunOnePass(folder, list, 0, nullptr, c.buffer_size_kb, "out", &result);
    EXPECT_EQ(result.status.code, c.code);
    if (c.name != nullptr) {
      EXPECT_EQ(result.status_name, folder.Path(c.name));
    }
    EXPECT_EQ(result.lines, "") << "a failed pass writes no line";
  }
}

// Runs one pass of config into the folder's file "out", with no sink.
// The status's name is copied into *name while the pass's state lives.
Status RunPassWithoutSink(const EngineFolder& folder, const PassConfig* config,
                          std::string* name = nullptr) {
  std::unique_ptr<PassState> state(new PassState);
  int descriptor = open(folder.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) return MakeStatus(kStatusCannotWrite, "out", errno, "cannot be created");
  PassOutput output = {descriptor, "out", true, 0, nullptr};
  Status status = RunPass(state.get(), config, &output, nullptr);
  if (name != nullptr && status.name != nullptr) *name = status.name;
  close(descriptor);
  return status;
}

TEST(EngineTest, ACancelledPassStopsWithItsOwnStatus) {
  EngineFolder folder;
  const std::string list = folder.Path("list");
  std::atomic<bool> cancel(true);
  PassConfig config = ConfigFor(list, 0, nullptr, 8000);
  config.cancel = &cancel;
  Status status = RunPassWithoutSink(folder, &config);
  EXPECT_EQ(status.code, kStatusCancelled);
  EXPECT_EQ(folder.Read("out"), "");
}

// The file a pass writes is never read as one of its inputs, or as its
// list: whatever name leads to it, the pass stops at its first opening.
TEST(EngineTest, AnInputThatIsTheWrittenFileStopsThePass) {
  EngineFolder folder;
  const std::string list = folder.Path("list");
  for (const std::string& written : {folder.Path("a.bin"), list}) {
    SCOPED_TRACE(written);
    struct stat identity;
    ASSERT_EQ(0, stat(written.c_str(), &identity));
    PassConfig config = ConfigFor(list, 0, nullptr, 8000);
    config.out_file = WrittenFile{true, static_cast<uint64_t>(identity.st_dev),
                                  static_cast<uint64_t>(identity.st_ino), "o.out"};
    std::string name;
    Status status = RunPassWithoutSink(folder, &config, &name);
    EXPECT_EQ(status.code, kStatusInputIsOutFile);
    EXPECT_EQ(name, written);
    EXPECT_STREQ(status.detail, "o.out");
    EXPECT_EQ(folder.Read("out"), "");
  }
}

}  // namespace
