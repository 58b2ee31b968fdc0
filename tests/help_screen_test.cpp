#include "cli/help_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string CaptureBanner() {
  testing::internal::CaptureStdout();
  PrintBanner();
  return testing::internal::GetCapturedStdout();
}

// The help screen split at its line feeds; the text must end with one.
std::vector<std::string> CaptureHelpLines() {
  testing::internal::CaptureStdout();
  PrintHelpScreen();
  std::string text = testing::internal::GetCapturedStdout();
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

const char* const kLabels[] = {
    "Note1", "Note2", "Note3", "Note4", "Note5", "Note6", "Note7", "Note8",
    "Note9", "NoteA", "NoteB", "NoteC", "NoteD", "NoteE", "NoteF", "NoteG",
    "NoteH", "NoteI", "NoteJ", "NoteK", "NoteL", "NoteM", "NoteN", "NoteO",
    "NoteP", "NoteQ", "NoteR", "NoteS", "NoteT",
};

}  // namespace

TEST(HelpScreenTest, BannerIsSevenExactLines) {
  const std::string expected =
      "Quillfinch_BBhex (Fast-In-Future Greedy Building-Block-Ripper), subrev. B, BB = 48.\n"
      "Quillfinch_singleton (Fast-In-Future Greedy n-gram-Ripper), rev. 15FIXFIX, "
      "written by Halvardine.\n"
      "Purpose: Rips all distinct 1-grams (1-word phrases) with length 1..31 chars "
      "from incoming texts.\n"
      "Feature1: All words within x-lets/n-grams are in range 1..31 chars inclusive.\n"
      "Feature2: In this revision 128MB 1-way hash is used which results in 16,777,216 "
      "external B-Trees of order 3.\n"
      "Feature3: In this revision, 32 passes are to be made.\n"
      "Feature4: If the external memory has latency 99+microseconds then "
      "!(look no further), IOPS(seek-time) rules.\n";
  EXPECT_EQ(expected, CaptureBanner());
}

TEST(HelpScreenTest, LayoutAndNotes) {
  const std::vector<std::string> lines = CaptureHelpLines();
  ASSERT_EQ(213u, lines.size());
  EXPECT_EQ("", lines[0]);
  EXPECT_FALSE(lines[1].empty());
  EXPECT_EQ("", lines[kFirstUsageLine - 1]);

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

  // The three notes of fixed wording are single lines.
  auto NoteLines = [&](const std::string& label) {
    std::vector<std::string> found;
    bool inside = false;
    for (size_t i = kFirstNoteLine; i < kFirstNoteLine + kNoteLineCount; i++) {
      if (LeadingBlanks(lines[i]) == 0) inside = lines[i].compare(0, 7, label + ": ") == 0;
      if (inside) found.push_back(lines[i]);
    }
    return found;
  };
  EXPECT_EQ(std::vector<std::string>{
                "Note2: Run it without parameters to get usage and short notes."},
            NoteLines("Note2"));
  EXPECT_EQ(std::vector<std::string>{
                "Note7: File Quillfinch.LOG is a log, where new statistics are appended."},
            NoteLines("Note7"));
  EXPECT_EQ(std::vector<std::string>{
                "NoteI: In revision 14- the resultant wordlist is NOT sorted when 'Z' is "
                "used."},
            NoteLines("NoteI"));
}

TEST(HelpScreenTest, UsageAndClosingLines) {
  const std::vector<std::string> lines = CaptureHelpLines();
  ASSERT_EQ(213u, lines.size());
  const std::vector<std::string> usage = {
      "Usage: Quillfinch InFile OutFile [BufferSize] [SortMethod] [TreeMethod]",
      "      <InFile>: Input file with files for Quillfinching, in WINDOWS console",
      "                you can create it by 'E:\\TEXTBASE>dir *.txt/s/b>Quillfinch.lst'",
      "      <OutFile>: Output WORDLIST(sorted since r.9, CRLF) file",
      "      <BufferSize>: Optional Dynamic RAM buffer in KB, default(and minimum",
      "                    in the same time) is 1023, i.e. omit or specify greater one",
      "      <SortMethod>: Optional Sort Method, default is 'D',",
      "                    A - InsertionSort",
      "                    B - InsertionX26Sort",
      "                    C - MultiKeyQuickSortSort",
      "                    D - MultiKeyQuickSortX26Sort'",
      "      <TreeMethod>: Optional Tree Method, default is 'X',",
      "                    X - Binary-Search-Trees",
      "                    y - B-Trees of order 3, INTERNAL/fast memory digitless i.e. no "
      "repetitions, 64bit addressing!",
      "                    Y - B-Trees of order 3, INTERNAL/fast memory, 64bit addressing!",
      "                    z - B-Trees of order 3, EXTERNAL/slow memory digitless i.e. no "
      "repetitions, 64bit addressing!",
      "                    Z - B-Trees of order 3, EXTERNAL/slow memory, 64bit addressing!",
  };
  EXPECT_EQ(usage, std::vector<std::string>(lines.begin() + kFirstUsageLine,
                                            lines.begin() + kFirstUsageLine + 17));

  EXPECT_EQ("", lines[207]);
  EXPECT_EQ("Have a nice Quillfinching.", lines[208]);
  EXPECT_NE(std::string::npos, lines[209].find("Halvardine"));
  EXPECT_NE(std::string::npos, lines[210].find("Halvardine"));
  EXPECT_EQ("", lines[211]);
  EXPECT_EQ("Quillfinch_BBhex, revision A, Building-Blocks-HEX-dumper.", lines[212]);
}
