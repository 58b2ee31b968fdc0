// The banner is formatted from the build's constants; the help screen and
// the options' section are the bytes of their text files, embedded by the
// build.
#include "cli/help_screen.h"

#include "cli/embedded_text.h"
#include "common/version.h"

#include <cstdint>
#include <cstdio>

#include "cli/number_format.h"
#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "store/leaf_store.h"

namespace {

// The fixed dimensions of this build, as the banner shows them, each from
// the constant the engine works with.
constexpr int kBlockBytes = BB;                               // bytes per building block
constexpr int kGramSize = 1;                                  // words per n-gram of the word ripper
constexpr uint64_t kHashSlots = kHashTableSlots;              // one tree per slot
constexpr int kMegabyteShift = 20;
constexpr uint64_t kHashMegabytes = kHashTableBytes >> kMegabyteShift;  // the table of tree roots
constexpr uint64_t kPasses = kPassCount;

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

void PrintVersion() { printf("quillfinch %s\n", kQuillfinchVersion); }
