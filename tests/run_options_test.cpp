// The command line's reading, by tables: argument counts, the positional
// arguments, BufferSize's conversion and pass lists (the options before
// InFile are command_line_test.cpp's).
#include "cli/run_options.h"
#include "command_line_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs tables of literal command lines through the parsers and compares the results with values
// written out by hand. Positional arguments go to ResolveRunOptions without a program name, while
// whole command lines, program name first, go to ParseCommandLine. ConvertBufferSize and
// ParsePassList are also called directly on bare text, which tells a fault in reading a value from
// one in handling the option around it. The table loops trace or print the row's input, so that a
// failure names its row.
TEST(ArgumentCountAcceptedTest, AcceptsTwoToFiveArguments) {
  // Indexed by the count, with two refused counts on either side of 2 to 5. The loop's bound must
  // match the number of entries.
  const bool expected[] = {false, false, true, true, true, true, false, false};
  for (int count = 0; count < 8; count++) {
    EXPECT_EQ(expected[count], ArgumentCountAccepted(count)) << count << " arguments";
  }
}

// One command line from InFile on, and what must come of it. The letter and the buffer size are
// compared for refused rows too, so ResolveRunOptions has to fill them in even when it returns
// false.
struct ResolveCase {
  std::vector<std::string> arguments;
  bool accepted;
  // The first character of the argument read as TreeMethod: '\0' for an empty one, 'X' when only
  // two arguments are given.
  char letter;
  qf_storage_mode mode;  // checked only when accepted
  bool counted;      // checked only when accepted
  // The value after the floor of 1023, which is also what a line without a BufferSize gets.
  int32_t buffer_size_kb;
};

// With three arguments the third serves both as BufferSize and as TreeMethod: "4096" gives the
// size 4096 and the letter '4', which is refused, while "Z" gives the letter 'Z' and the size
// 1023. With four the letter comes from the fourth, with five from the fifth. Y and y choose
// memory, Z and z the swap file, and the capital of each pair turns counting on.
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
    // A fatal check, since the fields below mean little after a wrong verdict; it ends the whole
    // table, not just this row.
    ASSERT_EQ(c.accepted, ResolveRunOptions(arguments.count(), arguments.vector(), &options));
    // The names point into the arguments themselves.
    EXPECT_EQ(arguments.vector()[0], options.in_file);
    // This compares addresses, not text, so a copy of the name would fail.
    EXPECT_EQ(arguments.vector()[1], options.out_file);
    EXPECT_EQ(c.buffer_size_kb, options.buffer_size_kb);
    EXPECT_EQ(c.letter, options.tree_method);
    if (c.accepted) {
      EXPECT_EQ(c.mode, options.storage_mode);
      EXPECT_EQ(c.counted, options.counted);
    }
  }
}

// White space and one sign may lead, and reading stops at the first character that is not a digit;
// without digits the result is 0. Values beyond int32_t stop at the nearer limit, but leading
// zeros do not count towards overflow. The floor of 1023 is not applied here: "abc" is 0 in this
// table and 1023 in the one above.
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

// Pass p is bit p - 1, so "1-8,17,30-32" is 0xFF with bits 16, 29, 30 and 31 added. One bad item
// refuses the whole list, as in "1-32,33". 4294967297 is 2^32 + 1, which would pass for pass 1 if
// the number wrapped in 32 bits.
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
    // What a refused list leaves in passes is not fixed by this test.
    if (c.accepted) {
      EXPECT_EQ(c.passes, passes);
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
    // Only the positional words are counted, in either form: the program name, the option and its
    // separate value are gone, so index 0 is InFile.
    EXPECT_EQ(3, line.argument_count);
    EXPECT_STREQ("in", line.arguments[0]);
  }
}

// The error text is compared whole, so a change of wording has to be made here too. A bad list is
// quoted as it was given; a missing one has a message of its own.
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
    // The last two rows both trace as "--passes"; the expected message tells them apart.
    SCOPED_TRACE(c.words[1]);
    Arguments arguments(c.words);
    CommandLine line{};
    std::string error;
    EXPECT_FALSE(ParseCommandLine(arguments.count(), arguments.vector(), &line, &error));
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
