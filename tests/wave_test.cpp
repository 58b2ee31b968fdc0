// The reading of a wave: every pass of a wave ends its reading exactly as
// ReadPassInput leaves it when it runs alone: the same status, events,
// figures, store (its arena and its slots byte for byte, so the same
// insertion order) and shaken lines; whatever happens to the other passes
// of the wave.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "engine/quillfinch_engine.h"
#include "scratch_folder.h"

namespace {

constexpr int32_t kRoomyBufferKb = 16000;  // holds any pass of the inputs below
constexpr std::chrono::seconds kWaveDeadline(300);  // a wave that takes longer is stuck

// A fresh folder of crafted inputs and their list, removed at the end: a
// file of several blocks and progress events, with repeats; small and
// tiny files, an empty one, one ending just past a block, one listed
// twice, a CR in the list and an empty line.
class WaveFolder : public ScratchFolder {
 public:
  WaveFolder() : ScratchFolder("quillfinch-wave") {
    std::string random = PseudoRandomBytes(420000, 2463534242u);
    Write("big.bin", random + random.substr(1000, 250000) + PseudoRandomBytes(90000, 77u));
    Write("small.bin", PseudoRandomBytes(5000, 99u));
    Write("tiny.bin", PseudoRandomBytes(20, 5u));
    Write("empty.bin", "");
    Write("edge.bin", PseudoRandomBytes(2 * 131072 + 30, 11u));
    Write("list", Path("big.bin") + "\n" + Path("small.bin") + "\r\n" + Path("tiny.bin") + "\n\n" +
                      Path("empty.bin") + "\n" + Path("small.bin") + "\n" + Path("edge.bin") + "\n");
  }
};

// An event as a pass reports it, without its rate (which is timed).
struct Recorded {
  int kind;
  uint64_t value;
  uint64_t phrase_count;
  uint32_t distinct_count;
  uint32_t done;
  bool closing;
  bool operator==(const Recorded& o) const {
    return kind == o.kind && value == o.value && phrase_count == o.phrase_count &&
           distinct_count == o.distinct_count && done == o.done && closing == o.closing;
  }
};

std::ostream& operator<<(std::ostream& out, const Recorded& e) {
  return out << "{kind " << e.kind << " value " << e.value << " phrases " << e.phrase_count
             << " distinct " << e.distinct_count << " done " << e.done << " closing " << e.closing << "}";
}

// Records a pass's reading events; hook, if set, sees each one as it comes.
struct Recorder {
  std::vector<Recorded> events;
  std::function<void(const ReportEvent&)> hook;
};

void RecordEvent(void* context, const ReportEvent& event) {
  Recorder* recorder = static_cast<Recorder*>(context);
  recorder->events.push_back(Recorded{event.kind, event.value, event.phrase_count,
                                      event.distinct_count, event.done, event.closing});
  if (recorder->hook) recorder->hook(event);
}

// Everything a pass's reading leaves, and what its shaking writes.
struct Outcome {
  StatusCode code;
  std::string name;
  std::vector<Recorded> events;
  PassStats stats;
  uint64_t files_read, pass_window_count, lines_in_range, bytes_before_failure, used_length;
  uint64_t store_digest;
  bool timed;
  std::string lines;
  PassStats shaken;
};

// What the passes of a case are set up with; each pass differs in its index
// (and cancel flag) only.
struct PassSetup {
  std::string list;
  int32_t buffer_kb = kRoomyBufferKb;
  CountRange range;
  WrittenFile out_file = {false, 0, 0, nullptr};
  // Fills a fresh ledger for each run; null: no ledger.
  std::function<void(FileLedger*)> ledger;
  std::map<uint32_t, int32_t> buffer_of;  // passes with a BufferSize of their own
};

uint64_t Digest(uint64_t hash, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// The store of a pass as its order of insertion made it: every LEAF of
// its arena and every slot of its pass, with arena offsets counted from
// the arena's start (where the arena block lies differs from run to run).
uint64_t StoreDigest(const PassState* state) {
  const LeafStore* store = &state->store;
  const uint64_t start = FirstLeafOffset(store);
  auto relative = [start](uint64_t offset) { return offset == 0 ? 0 : offset - start + 1; };
  uint64_t hash = 14695981039346656037ull;
  for (uint64_t leaf = start; leaf + kLeafSize <= store->next_free; leaf += kLeafSize) {
    const uint8_t* bytes = LeafAt(store, leaf);
    for (uint32_t field = kFirstChild; field <= kThirdChild; field += kChildFieldSize) {
      uint64_t child = relative(ChildOffset(bytes, field));
      hash = Digest(hash, reinterpret_cast<const uint8_t*>(&child), sizeof child);
    }
    hash = Digest(hash, bytes + kKeySlot1, kLeafSize - kKeySlot1);
  }
  const uint32_t first_slot = state->config.pass_index * kSlotsPerPass;
  for (uint32_t slot = first_slot; slot < first_slot + kSlotsPerPass; slot++) {
    uint64_t root = relative(ReadSlot(store, slot));
    hash = Digest(hash, reinterpret_cast<const uint8_t*>(&root), sizeof root);
  }
  return hash;
}

// A pass ready to read: its state and what it is run with.
struct Pass {
  std::unique_ptr<PassState> state{new PassState};
  std::unique_ptr<FileLedger> ledger;
  std::atomic<bool> cancel{false};
  Recorder recorder;
  ReportSink sink{&recorder, RecordEvent};
};

std::unique_ptr<Pass> SetUpPass(const PassSetup& setup, uint32_t pass_index, FileLedger* shared_ledger) {
  std::unique_ptr<Pass> pass(new Pass);
  PassConfig config = {};
  config.pass_index = pass_index;
  config.in_file = setup.list.c_str();
  config.store.mode = kMemoryMode;
  auto own = setup.buffer_of.find(pass_index);
  config.store.buffer_size_kb = own != setup.buffer_of.end() ? own->second : setup.buffer_kb;
  config.counted = true;
  config.ledger = shared_ledger;
  config.cancel = &pass->cancel;
  config.range = setup.range;
  config.out_file = setup.out_file;
  InitPass(pass->state.get(), &config);
  EXPECT_TRUE(IsOk(OpenPassList(pass->state.get())));
  EXPECT_TRUE(IsOk(SetUpPassStore(pass->state.get(), nullptr)));
  return pass;
}

// Takes down what the pass's reading left, shakes it if it read well into
// the folder's file out_name, and releases it.
Outcome Finish(const WaveFolder& folder, Pass* pass, Status status, const std::string& out_name) {
  PassState* state = pass->state.get();
  Outcome outcome = {};
  outcome.code = status.code;
  if (status.name != nullptr) outcome.name = status.name;
  outcome.events = pass->recorder.events;
  outcome.stats = state->stats;
  outcome.files_read = state->files_read;
  outcome.pass_window_count = state->pass_window_count;
  outcome.lines_in_range = state->lines_in_range;
  outcome.bytes_before_failure = state->bytes_before_failure;
  outcome.used_length = UsedLength(&state->store);
  outcome.timed = state->reading_start > 0 && state->reading_end >= state->reading_start &&
                  state->list.descriptor < 0;
  outcome.store_digest = StoreDigest(state);
  if (IsOk(status)) {
    std::string path = folder.Path(out_name);
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(descriptor, 0);
    PassOutput output = {descriptor, path.c_str(), true, 0, nullptr};
    EXPECT_TRUE(IsOk(ShakePassTrees(state, &output, nullptr)));
    close(descriptor);
    outcome.lines = folder.Read(out_name);
    outcome.shaken = state->stats;
  }
  EXPECT_TRUE(IsOk(ReleasePass(state)));
  return outcome;
}

std::unique_ptr<FileLedger> LedgerFor(const PassSetup& setup) {
  if (!setup.ledger) return nullptr;
  std::unique_ptr<FileLedger> ledger(new FileLedger);
  setup.ledger(ledger.get());
  return ledger;
}

// The pass alone, with ReadPassInput; hook sees its events.
Outcome RunAlone(const WaveFolder& folder, const PassSetup& setup, uint32_t pass_index,
                 std::function<void(Pass*, const ReportEvent&)> hook = nullptr) {
  std::unique_ptr<FileLedger> ledger = LedgerFor(setup);
  std::unique_ptr<Pass> pass = SetUpPass(setup, pass_index, ledger.get());
  Pass* raw = pass.get();
  if (hook) pass->recorder.hook = [raw, hook](const ReportEvent& event) { hook(raw, event); };
  Status status = ReadPassInput(pass->state.get(), &pass->sink);
  return Finish(folder, pass.get(), status, "alone");
}

// Runs body on a thread of its own and fails (ending the test program)
// when it has not returned by the deadline: a wave must never stall.
void WithinDeadline(const std::function<void()>& body) {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread runner([&] {
    body();
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    ended.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    if (!ended.wait_for(hold, kWaveDeadline, [&] { return done; })) {
      fprintf(stderr, "the wave is stuck\n");
      abort();
    }
  }
  runner.join();
}

// The passes of a wave, set up as the case says; hooks[i] (if any) sees
// pass i's events, with the wave at hand.
struct Wave {
  std::unique_ptr<FileLedger> ledger;
  std::vector<std::unique_ptr<Pass>> passes;
  PassWave wave;
};

std::unique_ptr<Wave> SetUpWave(const PassSetup& setup, const std::vector<uint32_t>& indexes) {
  std::unique_ptr<Wave> wave(new Wave);
  wave->ledger = LedgerFor(setup);
  for (uint32_t index : indexes) wave->passes.push_back(SetUpPass(setup, index, wave->ledger.get()));
  return wave;
}

std::vector<Outcome> FinishWave(const WaveFolder& folder, Wave* wave, const std::vector<Status>& statuses) {
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < wave->passes.size(); i++) {
    outcomes.push_back(Finish(folder, wave->passes[i].get(), statuses[i], "wave"));
  }
  return outcomes;
}

// The passes as one wave, through ReadPassWave.
std::vector<Outcome> RunWave(const WaveFolder& folder, const PassSetup& setup,
                             const std::vector<uint32_t>& indexes,
                             std::function<void(Wave*, size_t, const ReportEvent&)> hook = nullptr) {
  std::unique_ptr<Wave> wave = SetUpWave(setup, indexes);
  std::vector<PassState*> states;
  std::vector<const ReportSink*> sinks;
  for (size_t i = 0; i < wave->passes.size(); i++) {
    Pass* pass = wave->passes[i].get();
    states.push_back(pass->state.get());
    sinks.push_back(&pass->sink);
    Wave* raw = wave.get();
    if (hook) pass->recorder.hook = [raw, i, hook](const ReportEvent& event) { hook(raw, i, event); };
  }
  std::vector<Status> statuses(indexes.size());
  WithinDeadline([&] {
    ReadPassWave(states.data(), sinks.data(), static_cast<uint32_t>(states.size()), statuses.data());
  });
  return FinishWave(folder, wave.get(), statuses);
}

void ExpectSame(const Outcome& wave, const Outcome& alone) {
  EXPECT_EQ(wave.code, alone.code);
  EXPECT_EQ(wave.name, alone.name);
  ASSERT_EQ(wave.events.size(), alone.events.size());
  for (size_t i = 0; i < wave.events.size(); i++) {
    ASSERT_EQ(wave.events[i], alone.events[i]) << "event " << i;
  }
  EXPECT_EQ(wave.stats.phrase_count, alone.stats.phrase_count);
  EXPECT_EQ(wave.stats.byte_total, alone.stats.byte_total);
  EXPECT_EQ(wave.stats.distinct_count, alone.stats.distinct_count);
  EXPECT_EQ(wave.stats.attempt_count, alone.stats.attempt_count);
  EXPECT_EQ(wave.files_read, alone.files_read);
  EXPECT_EQ(wave.pass_window_count, alone.pass_window_count);
  EXPECT_EQ(wave.lines_in_range, alone.lines_in_range);
  EXPECT_EQ(wave.bytes_before_failure, alone.bytes_before_failure);
  EXPECT_EQ(wave.used_length, alone.used_length);
  EXPECT_EQ(wave.store_digest, alone.store_digest) << "the store was built in another order";
  EXPECT_TRUE(wave.timed);
  EXPECT_EQ(wave.lines, alone.lines);
  EXPECT_EQ(wave.shaken.tree_count, alone.shaken.tree_count);
  EXPECT_EQ(wave.shaken.leaf_count, alone.shaken.leaf_count);
  EXPECT_EQ(wave.shaken.highest_stack_depth, alone.shaken.highest_stack_depth);
  EXPECT_EQ(wave.shaken.shake_count, alone.shaken.shake_count);
}

int CountKind(const Outcome& outcome, ReportKind kind) {
  int count = 0;
  for (const Recorded& event : outcome.events) count += event.kind == kind;
  return count;
}

std::vector<uint32_t> EveryPass() {
  std::vector<uint32_t> indexes;
  for (uint32_t p = 0; p < kPassCount; p++) indexes.push_back(p);
  return indexes;
}

TEST(WaveTest, EveryPassOfAWaveEndsAsItWouldAlone) {
  WaveFolder folder;
  PassSetup plain;
  plain.list = folder.Path("list");
  PassSetup ranged = plain;
  ranged.range = CountRange{2, kCountLimit};
  struct Case {
    const char* what;
    const PassSetup* setup;
    std::vector<uint32_t> passes;
  };
  const Case kCases[] = {
      {"one pass", &plain, {7}},
      {"two passes", &plain, {0, 1}},
      {"five passes out of order, a count range", &ranged, {20, 3, 31, 9, 10}},
      {"every pass", &plain, EveryPass()},
  };
  std::map<std::pair<const PassSetup*, uint32_t>, Outcome> alone;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Outcome> wave = RunWave(folder, *c.setup, c.passes);
    for (size_t i = 0; i < c.passes.size(); i++) {
      SCOPED_TRACE(c.passes[i]);
      auto key = std::make_pair(c.setup, c.passes[i]);
      if (alone.count(key) == 0) alone[key] = RunAlone(folder, *c.setup, c.passes[i]);
      const Outcome& expected = alone[key];
      ASSERT_EQ(expected.code, kStatusOk);
      EXPECT_EQ(expected.files_read, 6u) << "the list names six files, one twice";
      EXPECT_GE(CountKind(expected, kReportProgress), 6 + 4) << "a closing line per file, and periodic ones";
      EXPECT_GT(CountKind(expected, kReportInputRead), 7) << "files of several blocks";
      if (c.setup == &ranged) {
        EXPECT_GT(expected.lines_in_range, 0u);
      }
      ExpectSame(wave[i], expected);
    }
  }
}

TEST(WaveTest, APassWhoseArenaFillsEndsAloneWhileTheOthersGoOn) {
  WaveFolder folder;
  PassSetup setup;
  setup.list = folder.Path("list");
  setup.buffer_of[12] = kMinBufferSizeKb;
  const std::vector<uint32_t> passes = {4, 12, 30};
  std::vector<Outcome> wave = RunWave(folder, setup, passes);
  for (size_t i = 0; i < passes.size(); i++) {
    SCOPED_TRACE(passes[i]);
    Outcome expected = RunAlone(folder, setup, passes[i]);
    EXPECT_EQ(expected.code, passes[i] == 12 ? kStatusArenaFull : kStatusOk);
    if (passes[i] == 12) {
      EXPECT_GT(expected.bytes_before_failure, 0u);
    }
    ExpectSame(wave[i], expected);
  }
}

// Failures of the reading itself end every pass at the same place.
TEST(WaveTest, AFailingFileEndsEveryPassAsItWouldEndAlone) {
  WaveFolder folder;
  folder.Write("missing.lst", folder.Path("small.bin") + "\n" + folder.Path("big.bin") + "\n" +
                                  folder.Path("nowhere.bin") + "\n" + folder.Path("tiny.bin") + "\n");
  const std::string changed = folder.Path("small.bin");
  struct stat edge;
  ASSERT_EQ(0, stat(folder.Path("edge.bin").c_str(), &edge));
  struct Case {
    const char* what;
    std::string list;
    std::function<void(FileLedger*)> ledger;
    WrittenFile out_file;
    StatusCode code;
    std::string name;
  };
  const Case kCases[] = {
      {"a file that cannot be opened", folder.Path("missing.lst"), nullptr, {false, 0, 0, nullptr},
       kStatusCannotOpen, folder.Path("nowhere.bin")},
      {"a file that changed since an earlier pass", folder.Path("list"),
       [changed](FileLedger* ledger) { ledger->files[changed] = FileIdentity{1, 2, 3, 4, 5}; },
       {false, 0, 0, nullptr}, kStatusFileChanged, changed},
      {"an input that is OutFile", folder.Path("list"), nullptr,
       {true, static_cast<uint64_t>(edge.st_dev), static_cast<uint64_t>(edge.st_ino), "o.out"},
       kStatusInputIsOutFile, folder.Path("edge.bin")},
  };
  const std::vector<uint32_t> passes = {1, 2, 17};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PassSetup setup;
    setup.list = c.list;
    setup.ledger = c.ledger;
    setup.out_file = c.out_file;
    std::vector<Outcome> wave = RunWave(folder, setup, passes);
    for (size_t i = 0; i < passes.size(); i++) {
      SCOPED_TRACE(passes[i]);
      Outcome expected = RunAlone(folder, setup, passes[i]);
      EXPECT_EQ(expected.code, c.code);
      EXPECT_EQ(expected.name, c.name);
      EXPECT_GT(expected.events.size(), 0u);
      ExpectSame(wave[i], expected);
    }
  }
}

// The number of block reads after which a pass is cancelled below.
constexpr int kReadsBeforeCancel = 3;

TEST(WaveTest, ACancelledPassLeavesTheWaveWithoutStallingIt) {
  WaveFolder folder;
  PassSetup setup;
  setup.list = folder.Path("list");
  const std::vector<uint32_t> passes = {5, 6, 7};
  const uint32_t cancelled = 6;
  // The pass is cancelled as it reports its third block read; alone, it
  // stops at the same place.
  auto cancel_at_third_read = [](std::atomic<bool>* cancel, int* reads, const ReportEvent& event) {
    if (event.kind == kReportInputRead && ++*reads == kReadsBeforeCancel) cancel->store(true);
  };
  int wave_reads = 0;
  std::vector<Outcome> wave = RunWave(folder, setup, passes, [&](Wave* w, size_t i, const ReportEvent& event) {
    if (passes[i] == cancelled) cancel_at_third_read(&w->passes[i]->cancel, &wave_reads, event);
  });
  for (size_t i = 0; i < passes.size(); i++) {
    SCOPED_TRACE(passes[i]);
    int alone_reads = 0;
    Outcome expected = RunAlone(folder, setup, passes[i], [&](Pass* pass, const ReportEvent& event) {
      if (passes[i] == cancelled) cancel_at_third_read(&pass->cancel, &alone_reads, event);
    });
    EXPECT_EQ(expected.code, passes[i] == cancelled ? kStatusCancelled : kStatusOk);
    ExpectSame(wave[i], expected);
  }
}

// A pass cancelled before the wave starts ends at once, whether or not the
// feed has handed anything over yet; the others read on.
TEST(WaveTest, APassCancelledBeforeTheStartEndsAtOnce) {
  WaveFolder folder;
  PassSetup setup;
  setup.list = folder.Path("list");
  const std::vector<uint32_t> passes = {8, 9};
  std::unique_ptr<Wave> wave = SetUpWave(setup, passes);
  wave->passes[0]->cancel.store(true);
  PassState* states[] = {wave->passes[0]->state.get(), wave->passes[1]->state.get()};
  const ReportSink* sinks[] = {&wave->passes[0]->sink, &wave->passes[1]->sink};
  std::vector<Status> statuses(2);
  WithinDeadline([&] { ReadPassWave(states, sinks, 2, statuses.data()); });
  std::vector<Outcome> outcomes = FinishWave(folder, wave.get(), statuses);
  EXPECT_EQ(outcomes[0].code, kStatusCancelled);
  EXPECT_LE(CountKind(outcomes[0], kReportInputRead), 1) << "it stops before its first block's windows";
  ExpectSame(outcomes[1], RunAlone(folder, setup, passes[1]));
}

// A pass that leaves the wave without reading (its reading never starts:
// it is to give its memory back) holds nobody up, early or late.
TEST(WaveTest, APassThatLeavesHoldsNobodyUp) {
  WaveFolder folder;
  PassSetup setup;
  setup.list = folder.Path("list");
  const std::vector<uint32_t> passes = {11, 22, 23};
  // Until it leaves, the feed runs at most kWaveRingEntries entries (here:
  // blocks) ahead of it.
  for (int leave_at_read : {0, 2}) {
    SCOPED_TRACE(leave_at_read);
    std::unique_ptr<Wave> wave = SetUpWave(setup, passes);
    PassWave* pass_wave = &wave->wave;
    std::vector<PassState*> states;
    for (auto& pass : wave->passes) states.push_back(pass->state.get());
    ASSERT_TRUE(IsOk(OpenPassWave(pass_wave, states.data(), 3)));
    const uint32_t leaving = 1;
    int reads = 0;
    // The first pass's sink makes the second leave at its leave_at_read-th
    // block read (0: it leaves before the feed starts).
    if (leave_at_read == 0) LeavePassWave(pass_wave, leaving);
    wave->passes[0]->recorder.hook = [&](const ReportEvent& event) {
      if (event.kind == kReportInputRead && ++reads == leave_at_read) LeavePassWave(pass_wave, leaving);
    };
    std::vector<Status> statuses(3, OkStatus());
    WithinDeadline([&] {
      std::thread first([&] { statuses[0] = ReadWaveMember(pass_wave, 0, &wave->passes[0]->sink); });
      std::thread third([&] { statuses[2] = ReadWaveMember(pass_wave, 2, &wave->passes[2]->sink); });
      FeedPassWave(pass_wave);
      first.join();
      third.join();
    });
    ClosePassWave(pass_wave);
    std::vector<Outcome> outcomes = FinishWave(folder, wave.get(), statuses);
    EXPECT_TRUE(outcomes[leaving].events.empty());
    ExpectSame(outcomes[0], RunAlone(folder, setup, passes[0]));
    ExpectSame(outcomes[2], RunAlone(folder, setup, passes[2]));
  }
}

}  // namespace
