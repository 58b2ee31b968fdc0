// The command line's reading, by tables: argument counts, the positional
// arguments, BufferSize's conversion, pass lists, and the options before
// InFile with every outcome a row can have, the error line included.
#include "cli/run_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(ArgumentCountAcceptedTest, AcceptsTwoToFiveArguments) {
  const bool expected[] = {false, false, true, true, true, true, false, false};
  for (int count = 0; count < 8; count++) {
    EXPECT_EQ(expected[count], ArgumentCountAccepted(count)) << count << " arguments";
  }
}

// The arguments after the program name, kept alive for the options that
// point into them.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& text : texts_) pointers_.push_back(&text[0]);
  }
  int count() const { return static_cast<int>(texts_.size()); }
  char* const* vector() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

struct ResolveCase {
  std::vector<std::string> arguments;
  bool accepted;
  char letter;
  qf_storage_mode mode;  // checked only when accepted
  bool counted;      // checked only when accepted
  int32_t buffer_size_kb;
};

const ResolveCase kResolveCases[] = {
    // Every row of the argument positions.
    {{"in", "out"}, false, 'X', QF_MEMORY_MODE, false, 1023},
    {{"in", "out", "Z"}, true, 'Z', QF_SWAP_MODE, true, 1023},
    {{"in", "out", "4096"}, false, '4', QF_MEMORY_MODE, false, 4096},
    {{"in", "out", "4096", "y"}, true, 'y', QF_MEMORY_MODE, false, 4096},
    {{"in", "out", "4096", "D", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 4096},
    // SortMethod is never read, even when it holds a TreeMethod letter.
    {{"in", "out", "2000", "Y", "x"}, false, 'x', QF_MEMORY_MODE, false, 2000},
    {{"in", "out", "2000", "x", "z"}, true, 'z', QF_SWAP_MODE, false, 2000},
    // TreeMethod letters: only the first character counts, case matters.
    {{"in", "out", "2000", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 2000},
    {{"in", "out", "2000", "y"}, true, 'y', QF_MEMORY_MODE, false, 2000},
    {{"in", "out", "2000", "Z"}, true, 'Z', QF_SWAP_MODE, true, 2000},
    {{"in", "out", "2000", "z"}, true, 'z', QF_SWAP_MODE, false, 2000},
    {{"in", "out", "2000", "X"}, false, 'X', QF_MEMORY_MODE, false, 2000},
    {{"in", "out", "2000", "x"}, false, 'x', QF_MEMORY_MODE, false, 2000},
    {{"in", "out", "2000", "Yes"}, true, 'Y', QF_MEMORY_MODE, true, 2000},
    {{"in", "out", "2000", "zeta"}, true, 'z', QF_SWAP_MODE, false, 2000},
    {{"in", "out", "2000", ""}, false, '\0', QF_MEMORY_MODE, false, 2000},
    // BufferSize forms, floored at 1023.
    {{"in", "out", "500", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 1023},
    {{"in", "out", "-5", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 1023},
    {{"in", "out", "1023", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 1023},
    {{"in", "out", "1024", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 1024},
    {{"in", "out", "2048KB", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 2048},
    {{"in", "out", "  77777", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 77777},
    {{"in", "out", "+3000", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 3000},
    {{"in", "out", "abc", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 1023},
    {{"in", "out", "99999999999", "Y"}, true, 'Y', QF_MEMORY_MODE, true, INT32_MAX},
    {{"in", "out", "-99999999999", "Y"}, true, 'Y', QF_MEMORY_MODE, true, 1023},
};

TEST(ResolveRunOptionsTest, ReadsEachArgumentFromItsPosition) {
  for (const ResolveCase& c : kResolveCases) {
    std::string label;
    for (const std::string& argument : c.arguments) label += "[" + argument + "]";
    SCOPED_TRACE(label);
    Arguments arguments(c.arguments);
    RunOptions options{};
    ASSERT_EQ(c.accepted, ResolveRunOptions(arguments.count(), arguments.vector(), &options));
    // The names point into the arguments themselves.
    EXPECT_EQ(arguments.vector()[0], options.in_file);
    EXPECT_EQ(arguments.vector()[1], options.out_file);
    EXPECT_EQ(c.buffer_size_kb, options.buffer_size_kb);
    EXPECT_EQ(c.letter, options.tree_method);
    if (c.accepted) {
      EXPECT_EQ(c.mode, options.storage_mode);
      EXPECT_EQ(c.counted, options.counted);
    }
  }
}

TEST(ConvertBufferSizeTest, ConvertsLikeTheStandardConversionButSaturates) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"12abc", 12},
      {"\t\n 42", 42},
      {"4 2", 4},
      {"-17", -17},
      {"+17", 17},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999", INT32_MAX},
      {"00000000000000000000123", 123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, ConvertBufferSize(c.text)) << "[" << c.text << "]";
  }
}

struct PassListCase {
  const char* text;
  bool accepted;
  uint32_t passes;  // the pass bits, checked only when accepted
};

// The bit of pass number (1-32) in a pass list.
constexpr uint32_t PassBit(uint32_t number) { return 1u << (number - 1); }

const PassListCase kPassListCases[] = {
    // Single passes, both ends of the range.
    {"1", true, PassBit(1)},
    {"32", true, PassBit(32)},
    {"032", true, PassBit(32)},
    // Ranges, one pass wide up to all of them.
    {"3-3", true, PassBit(3)},
    {"32-32", true, PassBit(32)},
    {"1-32", true, QF_ALL_PASSES},
    {"1-8,17,30-32", true, 0xFFu | PassBit(17) | PassBit(30) | PassBit(31) | PassBit(32)},
    // Items in any order, repeated or overlapping, give the union.
    {"5,3", true, PassBit(3) | PassBit(5)},
    {"1,1", true, PassBit(1)},
    {"2-4,3-5", true, PassBit(2) | PassBit(3) | PassBit(4) | PassBit(5)},
    {"32,1-31", true, QF_ALL_PASSES},
    {"1-1,32-32", true, PassBit(1) | PassBit(32)},
    {"01-02", true, PassBit(1) | PassBit(2)},
    // Empty lists and items.
    {"", false, 0},
    {",", false, 0},
    {"1,", false, 0},
    {",1", false, 0},
    {"1,,2", false, 0},
    // Ranges without one end, or with more than two.
    {"-3", false, 0},
    {"3-", false, 0},
    {"-", false, 0},
    {"1-2-3", false, 0},
    {"1--3", false, 0},
    // Not numbers.
    {"a", false, 0},
    {"a-a", false, 0},
    {"1-a", false, 0},
    {"+1", false, 0},
    {" 1", false, 0},
    {"1 ", false, 0},
    {"1.5", false, 0},
    // Out of range, descending, or too large to hold.
    {"0", false, 0},
    {"00", false, 0},
    {"1,0", false, 0},
    {"1-32,33", false, 0},
    {"33", false, 0},
    {"0-5", false, 0},
    {"1-33", false, 0},
    {"5-2", false, 0},
    {"32-1", false, 0},
    {"4294967297", false, 0},
    {"99999999999999999999999", false, 0},
};

TEST(ParsePassListTest, ReadsNumbersAndRangesOfOneToThirtyTwo) {
  for (const PassListCase& c : kPassListCases) {
    SCOPED_TRACE(std::string("[") + c.text + "]");
    uint32_t passes = 0;
    ASSERT_EQ(c.accepted, ParsePassList(c.text, &passes));
    if (c.accepted) {
      EXPECT_EQ(c.passes, passes);
    }
  }
}

// ---- The options before the positional arguments -------------------------

// What a parsed command line holds beyond what an empty one holds, as words
// in a fixed order, then "args=N" and the positional arguments: a row of the
// table below names every field it expects changed, and any other change
// shows as a word the row does not have.
std::string Describe(const CommandLine& line) {
  std::string text;
  auto Add = [&text](const std::string& word) { text += word + " "; };
  if (line.help) Add("help");
  if (line.version) Add("version");
  if (line.threads != 1) Add("threads=" + std::to_string(line.threads));
  if (line.buffer_size_given) Add("buffer-size");
  if (line.buffer_size_auto) Add("auto");
  if (line.buffer_size_kb != QF_MIN_BUFFER_SIZE_KB) Add("kb=" + std::to_string(line.buffer_size_kb));
  if (line.passes != QF_ALL_PASSES) {
    char bits[16];
    snprintf(bits, sizeof bits, "%08X", line.passes);
    Add(std::string("passes=") + bits);
  }
  if (line.summary_file != nullptr) Add(std::string("summary=") + line.summary_file);
  if (line.histogram_file != nullptr) Add(std::string("histogram=") + line.histogram_file);
  if (line.top_file != nullptr) Add(std::string("top-file=") + line.top_file);
  if (line.top != 0) Add("top=" + std::to_string(line.top));
  if (line.range.min_count != kEveryPrintedCount.min_count) Add("min=" + std::to_string(line.range.min_count));
  if (line.range.max_count != kEveryPrintedCount.max_count) Add("max=" + std::to_string(line.range.max_count));
  if (line.quiet) Add("quiet");
  if (line.progress) Add("progress");
  text += "args=" + std::to_string(line.argument_count);
  for (int i = 0; i < line.argument_count; i++) text += std::string(":") + line.arguments[i];
  return text;
}

struct CommandLineCase {
  std::vector<std::string> words;  // after the program name
  bool accepted;
  const char* outcome;             // accepted: Describe's text; refused: the error line
};

const CommandLineCase kCommandLineCases[] = {
    // No options at all.
    {{}, true, "args=0"},
    {{"in", "out", "Y"}, true, "args=3:in:out:Y"},
    {{""}, true, "args=1:"},
    {{"-x", "out"}, true, "args=2:-x:out"},
    // "--" ends the options: what follows is positional, even "--help".
    {{"--"}, true, "args=0"},
    {{"--", "--help", "out"}, true, "args=2:--help:out"},
    {{"--quiet", "--", "--", "out"}, true, "quiet args=2:--:out"},
    // Options after InFile are positional arguments.
    {{"in", "--threads=4", "out", "Y"}, true, "args=4:in:--threads=4:out:Y"},
    {{"--quiet", "in", "--progress"}, true, "quiet args=2:in:--progress"},
    // Each option, in its "=" form and with its value as the next word.
    {{"--help"}, true, "help args=0"},
    {{"--version", "in"}, true, "version args=1:in"},
    {{"--threads=4", "in", "out"}, true, "threads=4 args=2:in:out"},
    {{"--threads", "0", "in", "out"}, true, "threads=0 args=2:in:out"},
    {{"--threads=4096"}, true, "threads=4096 args=0"},
    {{"--buffer-size=2048", "in", "out", "Y"}, true, "buffer-size kb=2048 args=3:in:out:Y"},
    {{"--buffer-size", "auto"}, true, "buffer-size auto args=0"},
    {{"--buffer-size=500"}, true, "buffer-size args=0"},  // raised to the least, 1023
    {{"--buffer-size=2147483647"}, true, "buffer-size kb=2147483647 args=0"},
    {{"--passes=1-8,17"}, true, "passes=000100FF args=0"},
    {{"--passes", "32"}, true, "passes=80000000 args=0"},
    {{"--summary=s.json", "--histogram", "h.txt"}, true, "summary=s.json histogram=h.txt args=0"},
    {{"--top=3", "--top-file=t"}, true, "top-file=t top=3 args=0"},
    {{"--top-file", "t", "--top", "1000000"}, true, "top-file=t top=1000000 args=0"},
    {{"--min-count=2", "--max-count", "9"}, true, "min=2 max=9 args=0"},
    {{"--min-count=5", "--max-count=5"}, true, "min=5 max=5 args=0"},
    {{"--max-count=9999999"}, true, "args=0"},
    {{"--quiet", "--progress", "in", "out"}, true, "quiet progress args=2:in:out"},
    // A value taken as the next word is taken whatever it looks like.
    {{"--summary", "--quiet", "in"}, true, "summary=--quiet args=1:in"},
    {{"--threads", "2", "--", "in"}, true, "threads=2 args=1:in"},
    // Repeated options: the last value counts, a pass list is not merged.
    {{"--threads=2", "--threads=3"}, true, "threads=3 args=0"},
    {{"--passes=1", "--passes=2"}, true, "passes=00000002 args=0"},
    {{"--summary=a", "--summary=b"}, true, "summary=b args=0"},
    {{"--buffer-size=auto", "--buffer-size=4096"}, true, "buffer-size kb=4096 args=0"},
    {{"--buffer-size=4096", "--buffer-size=auto"}, true, "buffer-size auto kb=4096 args=0"},
    {{"--min-count=9", "--min-count=2", "--max-count=3"}, true, "min=2 max=3 args=0"},
    {{"--quiet", "--quiet"}, true, "quiet args=0"},
    // --buffer-size beside three positional arguments, whose third is
    // TreeMethod; beside four, whose third is BufferSize, it is refused.
    {{"--buffer-size=2048", "in", "out", "4096"}, true, "buffer-size kb=2048 args=3:in:out:4096"},
    {{"--buffer-size=2048", "in", "out", "4096", "Y"}, false,
     "quillfinch: both '--buffer-size' and the positional BufferSize '4096' are given; give one of them"},
    // Unknown options, and names that only begin like a known one.
    {{"--bogus"}, false, "quillfinch: unknown option '--bogus' (see --help)"},
    {{"--help=3"}, false, "quillfinch: unknown option '--help=3' (see --help)"},
    {{"--threadsx=4"}, false, "quillfinch: unknown option '--threadsx=4' (see --help)"},
    {{"--thread=4"}, false, "quillfinch: unknown option '--thread=4' (see --help)"},
    {{"---threads=4"}, false, "quillfinch: unknown option '---threads=4' (see --help)"},
    {{"--QUIET"}, false, "quillfinch: unknown option '--QUIET' (see --help)"},
    {{"--quiet", "--bogus", "in"}, false, "quillfinch: unknown option '--bogus' (see --help)"},
    // Missing values.
    {{"--threads"}, false, "quillfinch: option '--threads' needs a number of threads"},
    {{"--buffer-size"}, false, "quillfinch: option '--buffer-size' needs a size in KB or 'auto'"},
    {{"--passes"}, false, "quillfinch: option '--passes' needs a list of passes such as 1-8,17,30-32"},
    {{"--summary"}, false, "quillfinch: option '--summary' needs a file name"},
    {{"--histogram="}, false, "quillfinch: option '--histogram' needs a file name"},
    {{"--top-file", ""}, false, "quillfinch: option '--top-file' needs a file name"},
    {{"--top"}, false, "quillfinch: invalid number of blocks '' for '--top' (1 to 1000000)"},
    {{"--min-count"}, false, "quillfinch: invalid count '' for '--min-count' (1 to 9999999)"},
    // Bad numbers: signs, blanks, empty, zero where it is not allowed, too large.
    {{"--threads="}, false,
     "quillfinch: invalid number of threads '' for '--threads' (0 to 4096; 0 takes one per core)"},
    {{"--threads=-1"}, false,
     "quillfinch: invalid number of threads '-1' for '--threads' (0 to 4096; 0 takes one per core)"},
    {{"--threads=+1"}, false,
     "quillfinch: invalid number of threads '+1' for '--threads' (0 to 4096; 0 takes one per core)"},
    {{"--threads=4097"}, false,
     "quillfinch: invalid number of threads '4097' for '--threads' (0 to 4096; 0 takes one per core)"},
    {{"--threads= 4"}, false,
     "quillfinch: invalid number of threads ' 4' for '--threads' (0 to 4096; 0 takes one per core)"},
    {{"--threads=99999999999999999999"}, false,
     "quillfinch: invalid number of threads '99999999999999999999' for '--threads' (0 to 4096; 0 "
     "takes one per core)"},
    {{"--buffer-size=12x"}, false,
     "quillfinch: invalid size '12x' for '--buffer-size' (KB, up to 2147483647, or 'auto')"},
    {{"--buffer-size=2147483648"}, false,
     "quillfinch: invalid size '2147483648' for '--buffer-size' (KB, up to 2147483647, or 'auto')"},
    {{"--buffer-size=AUTO"}, false,
     "quillfinch: invalid size 'AUTO' for '--buffer-size' (KB, up to 2147483647, or 'auto')"},
    {{"--top=0", "--top-file=t"}, false,
     "quillfinch: invalid number of blocks '0' for '--top' (1 to 1000000)"},
    {{"--top=1000001", "--top-file=t"}, false,
     "quillfinch: invalid number of blocks '1000001' for '--top' (1 to 1000000)"},
    {{"--min-count=0"}, false, "quillfinch: invalid count '0' for '--min-count' (1 to 9999999)"},
    {{"--max-count=10000000"}, false,
     "quillfinch: invalid count '10000000' for '--max-count' (1 to 9999999)"},
    // Bad pass lists: empty, out of 1-32, ranges without an end or backwards.
    {{"--passes="}, false,
     "quillfinch: invalid pass list '' for '--passes' (numbers 1 to 32 and ranges, such as 1-8,17,30-32)"},
    {{"--passes=0-3"}, false,
     "quillfinch: invalid pass list '0-3' for '--passes' (numbers 1 to 32 and ranges, such as "
     "1-8,17,30-32)"},
    {{"--passes=9-2"}, false,
     "quillfinch: invalid pass list '9-2' for '--passes' (numbers 1 to 32 and ranges, such as "
     "1-8,17,30-32)"},
    // Options that need each other, and ranges that keep no line.
    {{"--top=5"}, false, "quillfinch: option '--top' needs '--top-file=FILE' to write the blocks to"},
    {{"--top-file=t"}, false, "quillfinch: option '--top-file' needs '--top=N'"},
    {{"--min-count=6", "--max-count=5"}, false,
     "quillfinch: '--min-count' (6) is greater than '--max-count' (5): no line could be kept"},
    {{"--max-count=5", "--min-count=6"}, false,
     "quillfinch: '--min-count' (6) is greater than '--max-count' (5): no line could be kept"},
};

TEST(ParseCommandLineTest, EveryRowGivesItsOptionsOrItsOneErrorLine) {
  for (const CommandLineCase& c : kCommandLineCases) {
    std::vector<std::string> words = {"quillfinch"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::string label;
    for (const std::string& word : c.words) label += "[" + word + "]";
    SCOPED_TRACE(label);
    Arguments arguments(words);
    CommandLine line{};
    std::string error;
    ASSERT_EQ(c.accepted, ParseCommandLine(arguments.count(), arguments.vector(), &line, &error))
        << error;
    if (c.accepted) {
      EXPECT_EQ(c.outcome, Describe(line));
      EXPECT_EQ("", error);
      // The positional arguments are the caller's own words.
      if (line.argument_count > 0) {
        EXPECT_EQ(arguments.vector() + (arguments.count() - line.argument_count), line.arguments);
      }
    } else {
      EXPECT_EQ(c.outcome, error);
    }
  }
}

TEST(ParsePassListTest, OptionTakesTheListInEitherForm) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"quillfinch", "--passes=32", "in", "out", "Y"},
        std::vector<std::string>{"quillfinch", "--passes", "32", "in", "out", "Y"}}) {
    SCOPED_TRACE(words[1]);
    Arguments arguments(words);
    CommandLine line{};
    std::string error;
    ASSERT_TRUE(ParseCommandLine(arguments.count(), arguments.vector(), &line, &error)) << error;
    EXPECT_EQ(PassBit(32), line.passes);
    EXPECT_EQ(3, line.argument_count);
    EXPECT_STREQ("in", line.arguments[0]);
  }
}

TEST(ParsePassListTest, OptionRefusesABadListWithOneLine) {
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"quillfinch", "--passes=a-a", "in", "out", "Y"},
       "quillfinch: invalid pass list 'a-a' for '--passes' (numbers 1 to 32 and ranges, such as "
       "1-8,17,30-32)"},
      {{"quillfinch", "--passes", "3-", "in", "out", "Y"},
       "quillfinch: invalid pass list '3-' for '--passes' (numbers 1 to 32 and ranges, such as "
       "1-8,17,30-32)"},
      {{"quillfinch", "--passes"},
       "quillfinch: option '--passes' needs a list of passes such as 1-8,17,30-32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1]);
    Arguments arguments(c.words);
    CommandLine line{};
    std::string error;
    EXPECT_FALSE(ParseCommandLine(arguments.count(), arguments.vector(), &line, &error));
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
