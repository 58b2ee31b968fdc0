// The reading of a wave when a pass stops early: a pass cancelled during its
// reading or before it starts, and a pass that leaves the wave, end at once
// and hold none of the other passes up, which end as they would alone. The
// shared routines are in wave_fixture.h.
#include <gtest/gtest.h>

#include <vector>

#include "wave_fixture.h"

namespace {

using namespace wave_fixture;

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
