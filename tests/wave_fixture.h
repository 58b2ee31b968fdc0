// What the tests of a wave's reading share: a folder of crafted inputs, a
// recorder of a pass's events, one pass or a wave of passes set up on a list
// and finished into an Outcome (status, events, figures, a digest of the
// store, the shaken lines), a deadline for a wave that would stall, and the
// comparison of a pass in a wave with the same pass alone. Everything is
// inline so that each test file takes only what it uses.
#ifndef QUILLFINCH_TESTS_WAVE_FIXTURE_H
#define QUILLFINCH_TESTS_WAVE_FIXTURE_H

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

namespace wave_fixture {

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

inline std::ostream& operator<<(std::ostream& out, const Recorded& e) {
  return out << "{kind " << e.kind << " value " << e.value << " phrases " << e.phrase_count
             << " distinct " << e.distinct_count << " done " << e.done << " closing " << e.closing << "}";
}

// Records a pass's reading events; hook, if set, sees each one as it comes.
struct Recorder {
  std::vector<Recorded> events;
  std::function<void(const ReportEvent&)> hook;
};

inline void RecordEvent(void* context, const ReportEvent& event) {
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

inline uint64_t Digest(uint64_t hash, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// The store of a pass as its order of insertion made it: every LEAF of
// its arena and every slot of its pass, with arena offsets counted from
// the arena's start (where the arena block lies differs from run to run).
inline uint64_t StoreDigest(const PassState* state) {
  const LeafStore* store = &state->store;
  const uint64_t start = FirstLeafOffset(store);
  auto relative = [start](uint64_t offset) { return offset == 0 ? 0 : offset - start + 1; };
  uint64_t hash = 14695981039346656037ull;
  for (uint64_t leaf = start; leaf + CountLeaf::kLeafSize <= store->next_free; leaf += CountLeaf::kLeafSize) {
    const uint8_t* bytes = LeafAt(store, leaf);
    for (uint32_t field = kFirstChild; field <= kThirdChild; field += kChildFieldSize) {
      uint64_t child = relative(ChildOffset(bytes, field));
      hash = Digest(hash, reinterpret_cast<const uint8_t*>(&child), sizeof child);
    }
    hash = Digest(hash, bytes + kKeySlot1, CountLeaf::kLeafSize - kKeySlot1);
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

inline std::unique_ptr<Pass> SetUpPass(const PassSetup& setup, uint32_t pass_index, FileLedger* shared_ledger) {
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
inline Outcome Finish(const WaveFolder& folder, Pass* pass, Status status, const std::string& out_name) {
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

inline std::unique_ptr<FileLedger> LedgerFor(const PassSetup& setup) {
  if (!setup.ledger) return nullptr;
  std::unique_ptr<FileLedger> ledger(new FileLedger);
  setup.ledger(ledger.get());
  return ledger;
}

// The pass alone, with ReadPassInput; hook sees its events.
inline Outcome RunAlone(const WaveFolder& folder, const PassSetup& setup, uint32_t pass_index,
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
inline void WithinDeadline(const std::function<void()>& body) {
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

inline std::unique_ptr<Wave> SetUpWave(const PassSetup& setup, const std::vector<uint32_t>& indexes) {
  std::unique_ptr<Wave> wave(new Wave);
  wave->ledger = LedgerFor(setup);
  for (uint32_t index : indexes) wave->passes.push_back(SetUpPass(setup, index, wave->ledger.get()));
  return wave;
}

inline std::vector<Outcome> FinishWave(const WaveFolder& folder, Wave* wave, const std::vector<Status>& statuses) {
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < wave->passes.size(); i++) {
    outcomes.push_back(Finish(folder, wave->passes[i].get(), statuses[i], "wave"));
  }
  return outcomes;
}

// The passes as one wave, through ReadPassWave.
inline std::vector<Outcome> RunWave(const WaveFolder& folder, const PassSetup& setup,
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

inline void ExpectSame(const Outcome& wave, const Outcome& alone) {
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

inline int CountKind(const Outcome& outcome, ReportKind kind) {
  int count = 0;
  for (const Recorded& event : outcome.events) count += event.kind == kind;
  return count;
}

inline std::vector<uint32_t> EveryPass() {
  std::vector<uint32_t> indexes;
  for (uint32_t p = 0; p < kPassCount; p++) indexes.push_back(p);
  return indexes;
}

}  // namespace wave_fixture

#endif  // QUILLFINCH_TESTS_WAVE_FIXTURE_H
