// The tally of a pass's blocks and the result files formed from it: the
// bounded top heap against a full sort, merging tallies, the spectrum rows,
// the readable text of a block, the summary's JSON and the whole-or-nothing
// writing of a result file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "output/block_tally.h"
#include "output/result_files.h"

namespace {

// The phrase of a block whose 48 bytes are all `byte`.
std::string PhraseOf(const std::vector<uint8_t>& block) {
  // Each byte becomes two uppercase hex digits, high half first, so 0x4A gives "4A" and the 48
  // bytes of a block give the 96 characters of a phrase.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string phrase;
  for (uint8_t byte : block) {
    phrase.push_back(kDigits[byte >> 4]);
    phrase.push_back(kDigits[byte & 0xF]);
  }
  return phrase;
}

std::string FilledPhrase(uint8_t byte) { return PhraseOf(std::vector<uint8_t>(BB, byte)); }

// The pointer leads into the string's own storage, so the string must outlive its use; the callers
// pass named strings or elements of a vector, never temporaries.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

struct Offered {
  uint32_t count;
  std::string phrase;
};

// A fixed seed gives the same blocks on every run. Counts run from 1 to highest_count, which must
// not be 0 because it is a divisor; a highest_count of 1 makes every count 1.
std::vector<Offered> RandomBlocks(uint32_t seed, size_t blocks, uint32_t highest_count) {
  std::mt19937 random(seed);
  std::vector<Offered> offered;
  for (size_t i = 0; i < blocks; i++) {
    std::vector<uint8_t> block(BB);
    // Bytes are 0 to 3, so every first digit of a pair is '0' and only the second digits can
    // decide the order of two phrases.
    for (uint8_t& byte : block) byte = static_cast<uint8_t>(random() % 4);  // many near-ties
    offered.push_back({1 + static_cast<uint32_t>(random() % highest_count), PhraseOf(block)});
  }
  return offered;
}

// The reference order: the greater count first, and among equal counts the phrase that sorts
// first. Counts 3, 5, 3 with phrases B, C, A rank as 5 C, 3 A, 3 B. The list is taken by value
// because it is sorted in place; a limit beyond its size returns all of it.
std::vector<std::string> RankedByFullSort(std::vector<Offered> offered, size_t limit) {
  std::sort(offered.begin(), offered.end(), [](const Offered& a, const Offered& b) {
    return a.count != b.count ? a.count > b.count : a.phrase < b.phrase;
  });
  std::vector<std::string> ranked;
  for (size_t i = 0; i < offered.size() && i < limit; i++) {
    ranked.push_back(std::to_string(offered[i].count) + " " + offered[i].phrase);
  }
  return ranked;
}

// Gives the tally's ranking in the same "count phrase" text as RankedByFullSort, so the two lists
// compare directly. The explicit length means that the phrase needs no terminating NUL.
std::vector<std::string> Ranked(const BlockTally& tally) {
  std::vector<std::string> ranked;
  for (const TopBlock& block : RankedTopBlocks(tally)) {
    ranked.push_back(std::to_string(block.count) + " " + std::string(block.phrase, kPhraseLength));
  }
  return ranked;
}

TEST(BlockTally, TopHeapRanksAsAFullSortDoes) {
  struct Case {
    uint32_t seed;
    size_t blocks;
    uint32_t highest_count;
    uint32_t limit;
  };
  const Case cases[] = {
      {1, 500, 3, 10},    // many ties at the top
      {2, 500, 1, 7},     // all blocks seen once: the phrase order decides
      {3, 2000, 50, 100},
      {4, 5, 9, 100},     // fewer blocks than asked for
      {5, 300, 70000, 1}, // counts beyond the spectrum's array
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::vector<Offered> offered = RandomBlocks(c.seed, c.blocks, c.highest_count);
    BlockTally tally;
    InitBlockTally(&tally, c.limit);
    for (const Offered& block : offered) TallyBlock(&tally, block.count, 1, Bytes(block.phrase));
    EXPECT_EQ(Ranked(tally), RankedByFullSort(offered, c.limit));
    EXPECT_LE(tally.top.size(), c.limit);
    // The distinct figure covers every block offered, not just those the heap kept: the first case
    // offers 500 and keeps at most 10.
    EXPECT_EQ(tally.distinct, c.blocks);
  }
}

TEST(BlockTally, MergedTalliesAreTheTallyOfAllBlocks) {
  std::vector<Offered> offered = RandomBlocks(9, 3000, 80000);
  const uint32_t limit = 25;
  BlockTally whole, merged;
  InitBlockTally(&whole, limit);
  InitBlockTally(&merged, limit);
  const size_t kParts = 4;
  for (size_t part = 0; part < kParts; part++) {
    BlockTally piece;
    InitBlockTally(&piece, limit);
    // Part p takes blocks p, p + 4, p + 8 and so on, so each of the 3000 blocks falls into exactly
    // one piece, 750 to a piece.
    for (size_t i = part; i < offered.size(); i += kParts) {
      TallyBlock(&piece, offered[i].count, 1, Bytes(offered[i].phrase));
      TallyBlock(&whole, offered[i].count, 1, Bytes(offered[i].phrase));
    }
    // A piece holds only its own best 25, yet the merge loses nothing: a block among the best 25
    // overall has fewer than 25 blocks ahead of it, so it is also among the best 25 of its piece.
    MergeBlockTally(&merged, piece);
  }
  EXPECT_EQ(SpectrumRows(merged), SpectrumRows(whole));
  EXPECT_EQ(Ranked(merged), Ranked(whole));
  EXPECT_EQ(merged.distinct, whole.distinct);
}

TEST(BlockTally, SpectrumRowsAscendAcrossTheArrayAndTheMap) {
  BlockTally tally;
  InitBlockTally(&tally, 0);
  const std::string phrase = FilledPhrase(0x41);
  // The counts come unsorted and with repeats, to check both the order of the rows and their sums:
  // 1 comes three times, kCountLimit twice, and the values on either side of the kDenseCounts
  // boundary once each.
  const uint32_t counts[] = {kCountLimit, 1, kDenseCounts, 1, kDenseCounts - 1, 7, kCountLimit, 1};
  // One phrase serves for all eight calls, and each call counts as a block of its own: the
  // expected rows add up to 3 + 1 + 1 + 1 + 2 = 8.
  for (uint32_t count : counts) TallyBlock(&tally, count, 1, Bytes(phrase));
  const std::vector<SpectrumRow> expected = {
      {1, 3}, {7, 1}, {kDenseCounts - 1, 1}, {kDenseCounts, 1}, {kCountLimit, 2}};
  EXPECT_EQ(SpectrumRows(tally), expected);
  EXPECT_EQ(SingletonBlocks(tally), 3u);
  EXPECT_EQ(SaturatedBlocks(tally), 2u);
  EXPECT_TRUE(tally.top.empty());  // no top blocks asked for
  EXPECT_EQ(FormatHistogram(SpectrumRows(tally)),
            "1 3\n7 1\n65535 1\n65536 1\n9999999 2\n");
}

TEST(ResultFiles, BlockTextShowsEveryByteReadably) {
  struct Case {
    std::vector<uint8_t> bytes;  // repeated to fill a block; its length divides BB
    std::string shown;           // the text of one repetition
  };
  // A backslash is doubled so that a literal one can be told from the start of an escape. Quotes
  // and the percent sign stay as they are, while 0x7F is escaped although it is ASCII.
  const Case cases[] = {
      {{'a', 'B', ' ', '~'}, "aB ~"},
      {{'\\'}, "\\\\"},
      {{'\n', '\r', '\t'}, "\\n\\r\\t"},
      {{0x00, 0x01, 0x1F, 0x7F, 0x80, 0xFF}, "\\x00\\x01\\x1F\\x7F\\x80\\xFF"},
      {{'"', '\'', '%'}, "\"'%"},
  };
  for (const Case& c : cases) {
    // The lengths 4, 1, 3, 6 and 3 repeat 12, 48, 16, 8 and 16 times. A length that did not divide
    // BB would leave the block short of a whole phrase.
    ASSERT_EQ(BB % c.bytes.size(), 0u);
    std::vector<uint8_t> block;
    std::string expected;
    for (size_t repetition = 0; repetition < BB / c.bytes.size(); repetition++) {
      block.insert(block.end(), c.bytes.begin(), c.bytes.end());
      expected += c.shown;
    }
    std::string text;
    AppendBlockText(&text, PhraseOf(block).c_str());
    EXPECT_EQ(text, expected) << c.shown;
  }
}

TEST(ResultFiles, TopLinesHaveCountHexAndText) {
  TopBlock block;
  block.count = 12;
  std::string phrase = FilledPhrase('z');
  // Only the phrase's characters are copied, with no NUL after them, so the formatter has to go by
  // the fixed length.
  std::copy(phrase.begin(), phrase.end(), block.phrase);
  EXPECT_EQ(FormatTopBlocks({block}, false), "12\t" + phrase + "\t" + std::string(BB, 'z') + "\n");
  EXPECT_EQ(FormatTopBlocks({}, false), "");
}

TEST(ResultFiles, SummaryIsJsonWithItsMembersInOrder) {
  RunSummary summary;
  summary.run_figures = true;
  summary.version = "9.9.9";
  summary.arguments = {"--summary=a \"b\".json", "tab\there", std::string("\xC3\xA9t\xE9", 4), "Y"};
  summary.passes = {1, 32};
  summary.files = 2;
  summary.bytes = 100;
  summary.windows = 7;
  summary.distinct = 3;
  summary.singletons = 1;
  summary.saturated = 0;
  summary.lines_written = 2;
  summary.lines_filtered = 1;
  summary.range = CountRange{2, kCountLimit};
  summary.pass_figures = {{1, 4, 2, 452}, {32, 3, 1, 226}};
  summary.seconds = 1.23456;
  // Two members are derived: repeated_windows is 7 - 3 = 4 and dedup_ratio is 7 / 3 = 2.333333.
  // The seconds are rounded to three decimals, 1.23456 to 1.235.
  EXPECT_EQ(FormatSummary(summary),
            "{\n"
            "  \"version\": \"9.9.9\",\n"
            "  \"arguments\": [\"--summary=a \\\"b\\\".json\", \"tab\\u0009here\", \"\xC3\xA9t\\u00E9\", \"Y\"],\n"
            "  \"passes\": [1, 32],\n"
            "  \"files\": 2,\n"
            "  \"bytes\": 100,\n"
            "  \"windows\": 7,\n"
            "  \"distinct\": 3,\n"
            "  \"singletons\": 1,\n"
            "  \"repeated_windows\": 4,\n"
            "  \"dedup_ratio\": 2.333333,\n"
            "  \"saturated\": 0,\n"
            "  \"lines_written\": 2,\n"
            "  \"lines_filtered\": 1,\n"
            "  \"min_count\": 2,\n"
            "  \"max_count\": 9999999,\n"
            "  \"pass_figures\": [\n"
            "    {\"pass\": 1, \"windows\": 4, \"distinct\": 2, \"arena_bytes\": 452},\n"
            "    {\"pass\": 32, \"windows\": 3, \"distinct\": 1, \"arena_bytes\": 226}\n"
            "  ],\n"
            "  \"seconds\": 1.235\n"
            "}\n");
  summary.run_figures = false;
  // With no distinct blocks the ratio would divide by zero; the summary is expected to show
  // 0.000000 instead.
  summary.distinct = 0;
  summary.windows = 0;
  const std::string reader = FormatSummary(summary);
  EXPECT_NE(reader.find("\"dedup_ratio\": 0.000000,\n"), std::string::npos);
  // The bare names are searched for anywhere in the text, so "bytes" would also catch an
  // "arena_bytes" member.
  for (const char* member : {"passes", "files", "bytes", "lines_written", "pass_figures", "min_count"}) {
    EXPECT_EQ(reader.find(member), std::string::npos) << member;
  }
}

// Gives each test a new folder under /tmp and removes it with its contents afterwards. SetUp must
// have filled folder_ before Listing or TearDown builds a shell command from it.
class ResultFileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the name it chose over
    // the X's.
    char pattern[] = "/tmp/quillfinch-answers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // With -A, names that begin with a dot are listed too, so a hidden leftover would show. ls
    // sorts its output, which is why the expected lists are in alphabetical order.
    std::string command = "ls -A '" + folder_ + "'";
    FILE* listing = popen(command.c_str(), "r");
    char line[512];
    while (listing != nullptr && fgets(line, sizeof line, listing) != nullptr) {
      // fgets keeps the newline; strcspn gives the length up to it, so the name is stored without
      // it.
      names.emplace_back(line, strcspn(line, "\n"));
    }
    if (listing != nullptr) pclose(listing);
    return names;
  }
  std::string folder_;
};

TEST_F(ResultFileFolder, WrittenWholeOrNotAtAll) {
  const std::string name = folder_ + "/summary.json";
  ASSERT_EQ(WriteResultFile(name.c_str(), "first\n").code, kStatusOk);
  // The second write goes to an existing name and must replace the old content, not append to it:
  // the first line read back is "second".
  ASSERT_EQ(WriteResultFile(name.c_str(), "second\n").code, kStatusOk);
  FILE* file = fopen(name.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char text[16] = {};
  ASSERT_NE(fgets(text, sizeof text, file), nullptr);
  fclose(file);
  EXPECT_STREQ(text, "second\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"summary.json"});

  // A folder in the way: the rename fails, and no temporary file is left.
  const std::string blocked = folder_ + "/blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blocked + "/inside").c_str(), 0755), 0);
  Status status = WriteResultFile(blocked.c_str(), "x\n");
  EXPECT_EQ(status.code, kStatusResultCannotWrite);
  EXPECT_STREQ(status.name, blocked.c_str());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"blocked", "summary.json"}));

  // The parent folder does not exist, and the write must fail rather than create it; the last
  // listing would show a "missing" folder.
  EXPECT_EQ(WriteResultFile((folder_ + "/missing/s.json").c_str(), "x\n").code,
            kStatusResultCannotWrite);
  EXPECT_EQ(RemoveResultFile(name.c_str()).code, kStatusOk);
  EXPECT_EQ(RemoveResultFile(name.c_str()).code, kStatusOk);  // already gone
  EXPECT_EQ(Listing(), std::vector<std::string>{"blocked"});
}

}  // namespace
