// The options before InFile, by one table: every outcome a row can have,
// the options it sets or the one error line it refuses with.
#include "cli/run_options.h"
#include "command_line_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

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

}  // namespace
