// Micro-benchmarks of the three hot paths: one pass's reading phase when
// nothing is stored (window, hash and pass test), storing a phrase (search
// and insertion) and shaking a phrase out, in memory and swap mode. Run it
// from a scratch directory: the swap-mode cases create the swap file there.
//
// The reading of all 32 passes of a corpus, T passes at a time, either as
// waves (the input read once per wave) or as T passes that each read it
// alone, on T threads: set QUILLFINCH_BENCH_LIST to the corpus's list file
// (names relative to the working directory, so run it from the corpus's
// folder) and QUILLFINCH_BENCH_BUFFER_KB to a BufferSize that holds any
// pass of it (the advised one); without them these cases are skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/quillfinch_engine.h"

#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "output/phrase_writer.h"
#include "output/tree_shaking.h"
#include "store/leaf_store.h"
#include "store/tree_insert.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

// Hash and pass test of every window of 1 MB, for a pass none of them
// belongs to; reports time per input byte.
void BM_ReadingPhaseNothingStored(benchmark::State& state) {
  const size_t kBytes = size_t(1) << 20;
  std::vector<uint8_t> input = RandomBytes(kBytes + BB, 1);
  std::vector<uint32_t> slots(kHashBatch), selected(kHashBatch);
  std::unique_ptr<HashScratch> scratch(new HashScratch);
  for (auto _ : state) {
    size_t kept = 0;
    for (size_t base = 0; base + kHashBatch + BB - 1 <= input.size(); base += kHashBatch) {
      kept += HashAndSelectWindows(input.data() + base, kHashBatch, kPassCount, slots.data(),
                                   selected.data(), scratch.get());
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * kBytes));
  state.counters["ns/byte"] = benchmark::Counter(
      static_cast<double>(static_cast<uint64_t>(state.iterations()) * kBytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadingPhaseNothingStored)->Unit(benchmark::kMillisecond);

// Phrase records for n windows of random data, each with its slot, limited
// to one pass's slots; repeat > 1 makes each phrase occur that many times.
struct PhraseSet {
  std::vector<uint8_t> records;
  std::vector<uint32_t> slots;
};

PhraseSet MakePhrases(size_t distinct, size_t repeat) {
  PhraseSet set;
  std::vector<uint8_t> input = RandomBytes(distinct + BB, 2);
  set.records.resize(distinct * repeat * kPhraseCountRecordSize);
  set.slots.resize(distinct * repeat);
  for (size_t r = 0; r < repeat; r++) {
    for (size_t i = 0; i < distinct; i++) {
      size_t n = r * distinct + i;
      FormPhraseRecord(input.data() + i, &set.records[n * kPhraseCountRecordSize]);
      set.slots[n] = HashPhrase(&set.records[n * kPhraseCountRecordSize]) % kSlotsPerPass;
    }
  }
  return set;
}

// A store with a fixed arena of buffer_kb; no reports (a null sink).
void SetUp(LeafStore* store, StorageMode mode, int32_t buffer_kb) {
  InitStore(store);
  StoreConfig config = {};
  config.mode = mode;
  config.buffer_size_kb = buffer_kb;
  config.self_sizing = false;
  config.budget = nullptr;
  config.swap_lock = nullptr;
  if (!IsOk(SetUpHashTable(store, nullptr)) || !IsOk(SetUpArena(store, &config, nullptr))) {
    fprintf(stderr, "micro_bench: store set-up failed\n");
    abort();
  }
}

void StoreAll(LeafStore* store, const PhraseSet& set, PassStats* stats) {
  for (size_t n = 0; n < set.slots.size(); n++) {
    StorePhrase(store, &set.records[n * kPhraseCountRecordSize], set.slots[n], stats);
  }
}

// Time per stored phrase: 300,000 distinct phrases in one pass's slots,
// each stored twice (an insertion, then a counting search).
void BM_StorePhrase(benchmark::State& state) {
  StorageMode mode = state.range(0) == 0 ? kMemoryMode : kSwapMode;
  PhraseSet set = MakePhrases(300000, 2);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<LeafStore> store(new LeafStore);
    SetUp(store.get(), mode, 150000);
    PassStats stats = {};
    state.ResumeTiming();
    StoreAll(store.get(), set, &stats);
    state.PauseTiming();
    ReleaseStore(store.get());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * set.slots.size()));
}
BENCHMARK(BM_StorePhrase)->Arg(0)->Arg(1)->ArgNames({"swap"})->Unit(benchmark::kMillisecond);

// Time per shaken phrase: the sweep of one pass's slots over 300,000
// stored phrases, written to the null device.
void BM_ShakePhrase(benchmark::State& state) {
  StorageMode mode = state.range(0) == 0 ? kMemoryMode : kSwapMode;
  PhraseSet set = MakePhrases(300000, 1);
  std::vector<char> buffer(kWriterBufferSize);
  int null_device = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<LeafStore> store(new LeafStore);
    SetUp(store.get(), mode, 150000);
    PassStats stats = {};
    StoreAll(store.get(), set, &stats);
    PhraseWriter writer;
    OpenPhraseWriter(&writer, null_device, "/dev/null", kCountedLines, false, 0, buffer.data(), nullptr);
    state.ResumeTiming();
    for (uint32_t slot = 0; slot < kSlotsPerPass; slot++) {
      uint64_t root = ReadSlot(store.get(), slot);
      if (root != 0) ShakeTree(store.get(), root, &writer, &stats);
    }
    FlushPhraseLines(&writer);
    state.PauseTiming();
    ReleaseStore(store.get());
    state.ResumeTiming();
  }
  close(null_device);
  state.SetItemsProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * set.slots.size()));
}
BENCHMARK(BM_ShakePhrase)->Arg(0)->Arg(1)->ArgNames({"swap"})->Unit(benchmark::kMillisecond);

// Reads the 32 passes of the corpus T = range(0) at a time, as waves
// (range(1) 1) or as passes read alone side by side (range(1) 0); only
// the reading is timed, not the set-up and release of the stores.
void BM_ReadAllPasses(benchmark::State& state) {
  const char* list = getenv("QUILLFINCH_BENCH_LIST");
  const char* buffer = getenv("QUILLFINCH_BENCH_BUFFER_KB");
  if (list == nullptr || buffer == nullptr) {
    state.SkipWithError("QUILLFINCH_BENCH_LIST and QUILLFINCH_BENCH_BUFFER_KB are not set");
    return;
  }
  const uint32_t together = static_cast<uint32_t>(state.range(0));
  const bool as_waves = state.range(1) != 0;
  for (auto _ : state) {
    double seconds = 0;
    for (uint32_t first = 0; first < kPassCount; first += together) {
      std::vector<std::unique_ptr<PassState>> passes;
      std::vector<PassState*> states;
      for (uint32_t p = first; p < first + together; p++) {
        PassConfig config = {};
        config.pass_index = p;
        config.in_file = list;
        config.store.mode = kMemoryMode;
        config.store.buffer_size_kb = atoi(buffer);
        config.counted = true;
        passes.emplace_back(new PassState);
        InitPass(passes.back().get(), &config);
        if (!IsOk(OpenPassList(passes.back().get())) || !IsOk(SetUpPassStore(passes.back().get(), nullptr))) {
          state.SkipWithError("the pass cannot be set up");
          return;
        }
        states.push_back(passes.back().get());
      }
      std::vector<Status> statuses(together);
      auto start = std::chrono::steady_clock::now();
      if (as_waves) {
        ReadPassWave(states.data(), nullptr, together, statuses.data());
      } else {
        std::vector<std::thread> readers;
        for (uint32_t i = 0; i < together; i++) {
          readers.emplace_back([&, i] { statuses[i] = ReadPassInput(states[i], nullptr); });
        }
        for (std::thread& reader : readers) reader.join();
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (uint32_t i = 0; i < together; i++) {
        if (!IsOk(statuses[i])) state.SkipWithError("a pass failed: is the BufferSize large enough?");
        ReleasePass(states[i]);
      }
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ReadAllPasses)
    ->ArgsProduct({{1, 2, 4, 8, 16, 32}, {0, 1}})
    ->ArgNames({"T", "wave"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
