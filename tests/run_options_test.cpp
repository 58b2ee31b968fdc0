#include "cli/run_options.h"

#include <gtest/gtest.h>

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
  StorageMode mode;  // checked only when accepted
  bool counted;      // checked only when accepted
  int32_t buffer_size_kb;
};

const ResolveCase kResolveCases[] = {
    // Every row of the argument positions.
    {{"in", "out"}, false, 'X', kMemoryMode, false, 1023},
    {{"in", "out", "Z"}, true, 'Z', kSwapMode, true, 1023},
    {{"in", "out", "4096"}, false, '4', kMemoryMode, false, 4096},
    {{"in", "out", "4096", "y"}, true, 'y', kMemoryMode, false, 4096},
    {{"in", "out", "4096", "D", "Y"}, true, 'Y', kMemoryMode, true, 4096},
    // SortMethod is never read, even when it holds a TreeMethod letter.
    {{"in", "out", "2000", "Y", "x"}, false, 'x', kMemoryMode, false, 2000},
    {{"in", "out", "2000", "x", "z"}, true, 'z', kSwapMode, false, 2000},
    // TreeMethod letters: only the first character counts, case matters.
    {{"in", "out", "2000", "Y"}, true, 'Y', kMemoryMode, true, 2000},
    {{"in", "out", "2000", "y"}, true, 'y', kMemoryMode, false, 2000},
    {{"in", "out", "2000", "Z"}, true, 'Z', kSwapMode, true, 2000},
    {{"in", "out", "2000", "z"}, true, 'z', kSwapMode, false, 2000},
    {{"in", "out", "2000", "X"}, false, 'X', kMemoryMode, false, 2000},
    {{"in", "out", "2000", "x"}, false, 'x', kMemoryMode, false, 2000},
    {{"in", "out", "2000", "Yes"}, true, 'Y', kMemoryMode, true, 2000},
    {{"in", "out", "2000", "zeta"}, true, 'z', kSwapMode, false, 2000},
    {{"in", "out", "2000", ""}, false, '\0', kMemoryMode, false, 2000},
    // BufferSize forms, floored at 1023.
    {{"in", "out", "500", "Y"}, true, 'Y', kMemoryMode, true, 1023},
    {{"in", "out", "-5", "Y"}, true, 'Y', kMemoryMode, true, 1023},
    {{"in", "out", "1023", "Y"}, true, 'Y', kMemoryMode, true, 1023},
    {{"in", "out", "1024", "Y"}, true, 'Y', kMemoryMode, true, 1024},
    {{"in", "out", "2048KB", "Y"}, true, 'Y', kMemoryMode, true, 2048},
    {{"in", "out", "  77777", "Y"}, true, 'Y', kMemoryMode, true, 77777},
    {{"in", "out", "+3000", "Y"}, true, 'Y', kMemoryMode, true, 3000},
    {{"in", "out", "abc", "Y"}, true, 'Y', kMemoryMode, true, 1023},
    {{"in", "out", "99999999999", "Y"}, true, 'Y', kMemoryMode, true, INT32_MAX},
    {{"in", "out", "-99999999999", "Y"}, true, 'Y', kMemoryMode, true, 1023},
};

TEST(ResolveRunOptionsTest, ReadsEachArgumentFromItsPosition) {
  for (const ResolveCase& c : kResolveCases) {
    std::string label;
    for (const std::string& argument : c.arguments) label += "[" + argument + "]";
    SCOPED_TRACE(label);
    Arguments arguments(c.arguments);
    RunOptions options{};
    ASSERT_EQ(c.accepted, ResolveRunOptions(arguments.count(), arguments.vector(), &options));
    EXPECT_STREQ("in", options.in_file);
    EXPECT_STREQ("out", options.out_file);
    EXPECT_EQ(c.buffer_size_kb, options.buffer_size_kb);
    EXPECT_EQ(c.letter, options.tree_method);
    if (c.accepted) {
      EXPECT_EQ(c.mode, options.storage_mode);
      EXPECT_EQ(c.counted, options.counted);
    }
  }
}

TEST(ResolveRunOptionsTest, GivesTheSameResultEveryTime) {
  Arguments arguments({"list", "phrases", "4096", "D", "Z"});
  RunOptions first{}, second{};
  ASSERT_TRUE(ResolveRunOptions(arguments.count(), arguments.vector(), &first));
  ASSERT_TRUE(ResolveRunOptions(arguments.count(), arguments.vector(), &second));
  EXPECT_EQ(first.buffer_size_kb, second.buffer_size_kb);
  EXPECT_EQ(first.storage_mode, second.storage_mode);
  EXPECT_EQ(first.counted, second.counted);
  EXPECT_EQ(arguments.vector()[0], first.in_file);
  EXPECT_EQ(arguments.vector()[1], first.out_file);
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

}  // namespace
