// The reading of a wave, how its passes end: every pass of a wave ends its
// reading exactly as ReadPassInput leaves it when it runs alone: the same
// status, events, figures, store (its arena and its slots byte for byte, so
// the same insertion order) and shaken lines; whatever happens to the other
// passes of the wave (an arena that fills, a file that fails). The shared
// routines are in wave_fixture.h; cancelled and leaving passes are in
// wave_cancel_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace wave_fixture;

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

}  // namespace
