// The banner against its golden file, the help screen and the options'
// section against the text files the build embeds, byte for byte, and the
// help screen's layout: the shape that an edit of its text file must keep.
#include "cli/help_screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The bytes of a file of the source tree, by its path from the top.
std::string SourceFile(const std::string& path) {
  std::ifstream file(std::string(QUILLFINCH_SOURCE_DIR) + "/" + path, std::ios::binary);
  EXPECT_TRUE(file.is_open()) << path;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What a print routine writes to standard output.
std::string Captured(void (*print)()) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

// The help screen split at its line feeds; the text must end with one.
std::vector<std::string> CaptureHelpLines() {
  std::string text = Captured(PrintHelpScreen);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t LeadingBlanks(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') n++;
  return n;
}

// Line layout, 0-based: 0 empty, 1 title, 2..188 the notes, 189 empty,
// 190..206 usage, 207 empty, 208..212 the closing lines.
constexpr size_t kFirstNoteLine = 2;
constexpr size_t kNoteLineCount = 187;
constexpr size_t kFirstUsageLine = kFirstNoteLine + kNoteLineCount + 1;
constexpr size_t kUsageLineCount = 17;
constexpr size_t kClosingBlankAt = 4;  // the blank line before the last

const char* const kLabels[] = {
    "Note1", "Note2", "Note3", "Note4", "Note5", "Note6", "Note7", "Note8",
    "Note9", "NoteA", "NoteB", "NoteC", "NoteD", "NoteE", "NoteF", "NoteG",
    "NoteH", "NoteI", "NoteJ", "NoteK", "NoteL", "NoteM", "NoteN", "NoteO",
    "NoteP", "NoteQ", "NoteR", "NoteS", "NoteT",
};

}  // namespace

TEST(HelpScreenTest, EachTextIsItsFileByteForByte) {
  const struct {
    void (*print)();
    const char* file;
  } cases[] = {
      {PrintBanner, "tests/golden/banner.stdout.exact"},
      {PrintHelpScreen, "src/cli/text/help_screen.txt"},
      {PrintOptionsHelp, "src/cli/text/options_help.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string expected = SourceFile(c.file);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, Captured(c.print));
  }
}

TEST(HelpScreenTest, LayoutAndNotes) {
  const std::vector<std::string> lines = CaptureHelpLines();
  ASSERT_EQ(213u, lines.size());
  EXPECT_EQ("", lines[0]);
  EXPECT_FALSE(lines[1].empty());
  EXPECT_EQ("", lines[kFirstUsageLine - 1]);
  EXPECT_EQ(0u, lines[kFirstUsageLine].find("Usage: Quillfinch InFile OutFile"));
  EXPECT_EQ("", lines[kFirstUsageLine + kUsageLineCount]);
  EXPECT_EQ("", lines[kFirstUsageLine + kUsageLineCount + kClosingBlankAt]);

  // Labels in order, each opening its note; every other note line is
  // indented by seven blanks, except the sample log of NoteF (two blanks,
  // one line three) and the two screen lines of NoteH (thirteen blanks).
  size_t next_label = 0;
  std::string note;
  int log_lines = 0;
  int log_lines_of_three = 0;
  int screen_lines = 0;
  for (size_t i = kFirstNoteLine; i < kFirstNoteLine + kNoteLineCount; i++) {
    const std::string& line = lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
    ASSERT_FALSE(line.empty());
    const size_t blanks = LeadingBlanks(line);
    if (blanks == 0) {
      ASSERT_LT(next_label, sizeof(kLabels) / sizeof(kLabels[0]));
      note = kLabels[next_label++];
      EXPECT_EQ(note + ": ", line.substr(0, note.size() + 2));
      continue;
    }
    ASSERT_FALSE(note.empty());
    ASSERT_LT(blanks, line.size());
    if (blanks == 7) continue;
    if (note == "NoteF" && (blanks == 2 || blanks == 3)) {
      log_lines++;
      if (blanks == 3) log_lines_of_three++;
    } else if (note == "NoteH" && blanks == 13) {
      screen_lines++;
    } else {
      ADD_FAILURE() << "unexpected indentation of " << blanks << " in " << note;
    }
  }
  EXPECT_EQ(29u, next_label);
  EXPECT_EQ(46, log_lines);
  EXPECT_EQ(1, log_lines_of_three);
  EXPECT_EQ(2, screen_lines);
}
