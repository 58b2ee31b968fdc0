// The banner is formatted from the build's constants; the help screen and
// the options' section are the bytes of their text files, embedded by the
// build.
#include "help_screen.h"

#include "embedded_text.h"
#include "quillfinch/quillfinch_run.h"

#include <cstdint>
#include <cstdio>

#include "number_format.h"

namespace {

// The fixed dimensions of this build, as the banner shows them, each from
// the library's constant, which is the engine's own.
constexpr int kBlockBytes = QF_BLOCK_LENGTH;          // bytes per building block
constexpr int kGramSize = 1;                          // words per n-gram of the word ripper
constexpr uint64_t kHashSlots = QF_HASH_TABLE_SLOTS;  // one tree per slot
constexpr int kMegabyteShift = 20;
constexpr uint64_t kHashMegabytes = QF_HASH_TABLE_BYTES >> kMegabyteShift;  // the table of tree roots
constexpr uint64_t kPasses = QF_PASS_COUNT;

// Size words for the gram sizes 0 to 10.
constexpr int kSizeWordCount = 11;
const char* const kSizeWords[kSizeWordCount] = {
    "NULLleton",    "singleton",   "doubleton",  "tripleton",
    "quadrupleton", "quintupleton", "sextupleton", "septupleton",
    "octupleton",   "nonupleton",  "decupleton",
};

static_assert(kGramSize >= 0 && kGramSize < kSizeWordCount,
              "the gram size has a size word");

}  // namespace

void PrintBanner() {
  printf("Quillfinch_BBhex (Fast-In-Future Greedy Building-Block-Ripper), subrev. B, "
         "BB = %d.\n",
         kBlockBytes);
  printf("Quillfinch_%s (Fast-In-Future Greedy n-gram-Ripper), rev. 15FIXFIX, "
         "written by Halvardine.\n",
         kSizeWords[kGramSize]);
  printf("Purpose: Rips all distinct %d-grams (%d-word phrases) with length 1..31 "
         "chars from incoming texts.\n",
         kGramSize, kGramSize);
  fputs("Feature1: All words within x-lets/n-grams are in range 1..31 chars "
        "inclusive.\n",
        stdout);
  NumberBuffer megabytes;
  NumberBuffer slots;
  printf("Feature2: In this revision %sMB 1-way hash is used which results in %s "
         "external B-Trees of order 3.\n",
         FormatGrouped(megabytes, kHashMegabytes), FormatGrouped(slots, kHashSlots));
  NumberBuffer passes;
  printf("Feature3: In this revision, %s passes are to be made.\n",
         FormatGrouped(passes, kPasses));
  fputs("Feature4: If the external memory has latency 99+microseconds then "
        "!(look no further), IOPS(seek-time) rules.\n",
        stdout);
}

// Writes an embedded text as it is: its bytes hold no format directives.
static void PrintEmbeddedText(const EmbeddedText& text) { fwrite(text.bytes, 1, text.size, stdout); }

void PrintHelpScreen() { PrintEmbeddedText(kHelpScreenText); }

void PrintOptionsHelp() { PrintEmbeddedText(kOptionsHelpText); }

void PrintVersion() { printf("quillfinch %s\n", qf_version()); }
