#include "cli/help_screen.h"

#include "common/version.h"

#include <cstdint>
#include <cstdio>

#include "common/number_format.h"
#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "store/leaf_store.h"

namespace {

// The fixed dimensions of this build, as the banner shows them, each from
// the constant the engine works with.
constexpr int kBlockBytes = BB;                               // bytes per building block
constexpr int kGramSize = 1;                                  // words per n-gram of the word ripper
constexpr uint64_t kHashSlots = kHashTableSlots;              // one tree per slot
constexpr uint64_t kHashMegabytes = kHashTableBytes >> 20;    // the table of tree roots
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

// The help screen, one entry a line, printed as plain text: "%" and "\" in
// these lines are literal characters. The notes run from Note1 to NoteT; the
// first line of a note carries its label, the further lines are indented by
// seven blanks, the sample log of NoteF by two and the screen lines of NoteH
// by thirteen.
const char* const kHelpLines[] = {
    "",
    "Quillfinch short notes (read them once, they answer most questions):",
    "Note1: Thanks go to everyone who sent in logs, crash reports and timings over the years;",
    "       the measurements quoted below are theirs as much as mine. Thanks also to the readers",
    "       of the early revisions who kept insisting that a B-tree is no more than a careful",
    "       list, and who were right about everything except the word 'no more'.",
    "Note2: Run it without parameters to get usage and short notes.",
    "Note3: Quillfinch builds a wordlist of a whole group of files at once: the files are named in",
    "       a file list (InFile, one name per line) and every distinct item of all of them is",
    "       written once to OutFile. This BBhex build takes the 48-byte building block as its item",
    "       and writes it as 96 hexadecimal characters. The name: a finch picks seeds one by one,",
    "       a quill writes them down; the tool picks every block and writes each distinct one once.",
    "Note4: Words are limited to 31 characters because a word, its NUL and a length byte had to",
    "       fit a 32-byte key in the first tree revisions; longer runs of letters are almost always",
    "       tables, checksums or encoded data, and cutting them kept the trees small. The BBhex",
    "       build has no words: its key is always the 96-character phrase.",
    "Note5: The cursor cannot be hidden: the progress lines end with a carriage return and are",
    "       overwritten in place, and plain console output offers no portable way to switch the",
    "       cursor off, so it blinks at the start of the progress line. It is harmless; redirect",
    "       the output to a file and the progress lines pile up there one after another.",
    "Note6: The third parameter (BufferSize, in KB) defaults to 1023, which is also its minimum;",
    "       a smaller or missing value is raised to 1023. The largest one is what the platform's",
    "       allocator grants in one block: the parameter itself goes up to 2147483647 KB, but when",
    "       the block cannot be had the run stops at 'Allocating memory'. Take the value of",
    "       'Use next time as third parameter' from the log of an earlier run.",
    "Note7: File Quillfinch.LOG is a log, where new statistics are appended.",
    "Note8: Files larger than 4 GB are read in full: file sizes are taken with a 64-bit seek and",
    "       tell, and the byte and phrase counters are 64-bit. Only the list file itself is",
    "       measured in 32 bits, which a list of names never outgrows.",
    "       Revisions before 10 wrapped at 4 GB and reported nonsense sizes for such files,",
    "       and silently stopped reading them at the 4 GB mark.",
    "Note9: Input is read through one buffer of 131,072 bytes, so the disk sees long sequential",
    "       reads and the reading rate of a pass is set by the work per byte, not by the drive.",
    "       What remains are the bottlenecks of the store: one hash and one tree walk per byte",
    "       position, the sweep of all 16,777,216 slots in every pass and, with 'z' or 'Z', the",
    "       seek time of the swap file, which dwarfs everything else. Reading the same input 32",
    "       times costs little once the operating system keeps the files in its cache.",
    "NoteA: Revisions 1 to 3 summed the character codes of a word into a 16-bit slot index; on",
    "       a 1 GB text base that left 61,000 of the 65,536 slots in use and chains of several",
    "       thousand words behind the common ones. Revision 4 went to a 20-bit multiplicative",
    "       hash, revision 8 to the present 24-bit one, which walks the phrase in twelve steps of",
    "       two 32-bit words, rotating the first, multiplying once per step, and at the end folds",
    "       the high half of the result into the low one. Its low 24 bits index the slots; the",
    "       top 5 of those name the pass.",
    "NoteB: The first search structure was a singly linked list per slot, newest word first. It",
    "       was short to write and fast on small inputs, but on 2,300,000 distinct words it made",
    "       1,910,000,000 comparisons, most of them walking the same long chains over and over;",
    "       moving a found word to the front of its chain halved that and no more. Lists also",
    "       gave no order at all, so the wordlist had to be sorted afterwards as a whole,",
    "       which on large inputs took longer than the ripping.",
    "NoteC: Revision 5 replaced the lists by unbalanced binary search trees, one per slot. For",
    "       the same input the comparisons fell to 41,000,000, but sorted or nearly sorted input",
    "       (word lists, dictionaries, numbered tables) turns such a tree into a list again; the",
    "       deepest tree measured had 11,408 levels. That is the 'X' of the usage below.",
    "       Their nodes held one key and two links; the recursion of the walk was replaced",
    "       by an explicit stack after the first stack overflow on a sorted dictionary.",
    "NoteD: Revision 9 brought B-trees of order 3: every LEAF holds one or two keys and three",
    "       child links, a full LEAF splits and passes its middle key upwards, so all bottom",
    "       LEAFs stay on one level whatever the order of the input. On 87,000,000 distinct",
    "       phrases of 48 bytes the highest tree had 5 levels below its ROOT LEAF, and the",
    "       attempts per phrase stayed near one because most slots hold only a few keys.",
    "       A new ROOT LEAF is made only when a split reaches the top of a tree.",
    "NoteE: Measured on a text base of 14,200,000,000 bytes in 2,732 files: 14,199,871,596",
    "       phrases, of which 3,402,118,977 distinct; all 16,777,216 slots were trees, with",
    "       3,385,341,761 hash collisions and 2,280,000,000 LEAFs not counting ROOT LEAFs.",
    "       The tree count tells how well the hash spreads (GREATER THE BETTER), the LEAF count",
    "       and the highest tree how much the trees have to carry (littler THE BETTER).",
    "       The same input with the hash of revision 4 left 1,049,000 slots without a tree.",
    "NoteF: A run on a laptop (two cores, 8 GB RAM, solid-state disk) over 311 files of",
    "       96,468,992 bytes in all, TreeMethod 'Y'. The first try with the default third",
    "       parameter stopped in pass 1 with the storage arena full; the second try was given",
    "       400000, a guess from the input size, and took 41 minutes for its 32 passes, each",
    "       about 77 seconds, of which some 70 seconds reading and 7 seconds shaking.",
    "       Every pass read all 96,454,375 phrases and kept about 2,430,000 of them, its",
    "       thirty-second of the distinct ones. The console showed 1,380,000 P/s while reading.",
    "       The log of both tries, shortened:",
    "  Quillfinch report:",
    "  Word count: 148,929 of them 4,655 distinct",
    "  Allocated memory: 1,047,631 bytes",
    "  Total Attempts to Find/Put WORDs into B-trees order 3: 21",
    "  Used value for third parameter in KB: 1023",
    "  Quillfinch: Failure! Increment 'Memory for each Letter' parameter(third one)!",
    "  Quillfinch report:",
    "  Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 1,920,520",
    "  Number Of Trees(GREATER THE BETTER): 519,009",
    "  Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 831,375",
    "  Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 3",
    "  Used value for third parameter in KB: 400,000",
    "  Use next time as third parameter: 298,034",
    "  Total Attempts to Find/Put WORDs into B-trees order 3: 2,478,354",
    "  Quillfinch report:",
    "  Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 1,911,493",
    "  Number Of Trees(GREATER THE BETTER): 519,798",
    "  Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 824,792",
    "  Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 2",
    "  Used value for third parameter in KB: 400,000",
    "  Use next time as third parameter: 296,756",
    "  Total Attempts to Find/Put WORDs into B-trees order 3: 2,498,366",
    "  Quillfinch report:",
    "  Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 1,911,078",
    "  Number Of Trees(GREATER THE BETTER): 519,740",
    "  Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 825,082",
    "  Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 3",
    "  Used value for third parameter in KB: 400,000",
    "  Use next time as third parameter: 296,807",
    "  Total Attempts to Find/Put WORDs into B-trees order 3: 2,476,916",
    "  Quillfinch report:",
    "  Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 1,912,145",
    "  Number Of Trees(GREATER THE BETTER): 519,589",
    "  Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 826,574",
    "  Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 3",
    "  Used value for third parameter in KB: 400,000",
    "  Use next time as third parameter: 297,103",
    "  Total Attempts to Find/Put WORDs into B-trees order 3: 2,479,188",
    "   ... (27 reports alike left out; the last one ends with:)",
    "  Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 1,917,918",
    "  Number Of Trees(GREATER THE BETTER): 518,886",
    "  Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 830,629",
    "  Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 3",
    "  Used value for third parameter in KB: 400,000",
    "  Use next time as third parameter: 297,843",
    "  Total Attempts to Find/Put WORDs into B-trees order 3: 2,503,134",
    "       Each pass needs its own 'Use next time' value; the largest of the 32 is the one to",
    "       give as the third parameter, here 298,034 or a little more.",
    "NoteG: 2014-02-17: fixed the reading of the command line. The positions of the parameters",
    "       are now fixed by their number alone and the last one is always TreeMethod; before,",
    "       a third parameter that began with a digit was taken for BufferSize and then also",
    "       looked up as TreeMethod past its end, so 'InFile OutFile 4096' ran with whatever",
    "       letter happened to follow in memory. Now such a run is refused with a message,",
    "       and 'InFile OutFile Z' takes Z as TreeMethod and 1023 as BufferSize.",
    "NoteH: External B-trees ('z' and 'Z') keep every LEAF in the swap file Quillfinch_64bit.swp.",
    "       Each LEAF touched costs a seek unless the drive's cache holds it, so on a hard disk",
    "       the speed is set by seek time alone: at about 9 ms a seek, a phrase that is kept",
    "       costs two or more seeks, and only the phrases of other passes go at memory speed.",
    "       A sample run on a 7,200 rpm disk, after 40 minutes of pass 1, showed:",
    "             Size of Input TEXTual file: 8,388,608",
    "             |; 00,001,742P/s; Phrase count: 4,181,377 of them 130,611 distinct; Done: 64/64",
    "       The same pass in memory ('Y') ran at 1,251,000 P/s, seven hundred times faster.",
    "       Use 'z' or 'Z' only when the trees cannot fit into RAM, and then put the swap",
    "       file on a solid-state disk: there IOPS, not megabytes per second, set the pace.",
    "       Zeroing the swap file at the start of a pass is sequential and costs little.",
    "NoteI: In revision 14- the resultant wordlist is NOT sorted when 'Z' is used.",
    "NoteJ: Revision 13 disabled the options 'x' and 'y': the binary search trees could not",
    "       keep up with the B-trees, and 'y' shared their output code. 'y' came back in",
    "       revision 14 on the B-tree code; 'x' and 'X' stay disabled and are answered with",
    "       a message before anything is allocated.",
    "NoteK: One LEAF takes 226 bytes: three child offsets of 8 bytes and two key slots of 101",
    "       bytes (96 phrase characters, a NUL and a 32-bit count). A LEAF carries one or two",
    "       keys, about 1.5 on average, so a distinct phrase costs some 150 bytes of arena.",
    "       The text base of NoteE, 3,402,118,977 distinct phrases, needs about 510 GB over",
    "       all passes, i.e. about 16 GB in each of its 32 passes; the hash table adds 128 MB.",
    "       A LEAF is never freed during a pass, so the arena only grows until the pass ends.",
    "NoteL: In extracted files the count and the phrase are separated by one TAB ('Y', 'Z'),",
    "       or the line is the phrase alone ('y', 'z'). A TAB never occurs inside a phrase, so",
    "       the lines can be cut apart without doubt and an extracted file can be ripped again,",
    "       for instance to merge the lists of two text bases. Lines end with CR LF; the count",
    "       has nine characters with leading zeros (0,000,001), so lines sort as text by count.",
    "NoteM: TODO: fewer reads per LEAF. A search reads every LEAF of its path into the one",
    "       LEAF buffer, and an insertion reads each LEAF it splits once more; a path kept in",
    "       memory between two phrases of the same tree would spare most of those reads.",
    "       In memory mode this hardly matters, on a hard disk it is most of the time.",
    "NoteN: TODO: fewer writes per LEAF: an occurrence count raised in a LEAF is written back",
    "       at once, also when the next phrase raises it again; writing only changed LEAFs when",
    "       the path is left would cut the swap-file writes of repetitive inputs by half.",
    "       Disk images full of zero blocks would gain the most.",
    "NoteO: DONE: one code path for memory and disk. LEAFs are read and written through the",
    "       same two routines in both modes, only the arena offset means an address in one and",
    "       a file position in the other; the bytes of a LEAF are the same in memory and on disk.",
    "       The swap file holds the LEAFs one after another behind a 14-byte signature.",
    "NoteP: DONE: multi-pass mode. The hash table is split into 32 parts and every pass reads",
    "       all input again but keeps only the phrases of its own part, so one pass needs about",
    "       a thirty-second of the memory of a single pass over everything. The log gets one",
    "       report per pass; the largest 'Use next time' value of them is the one to use.",
    "NoteQ: Fixed: occurrence counts. The count in the output was one too low, because a LEAF",
    "       stores the occurrences after the first; it is now printed plus one and capped at",
    "       9,999,999, which no longer wraps on blocks of zero bytes in disk images.",
    "       A capped count means 9,999,999 or more.",
    "NoteR: Fixed: the statistics of multi-pass runs. The counters of a pass are reset at its",
    "       start, so every report shows that pass alone; the totals at the end of the run add",
    "       up the passes instead of showing the last one twice.",
    "       Total distinct phrases is the sum of the distinct counts of all 32 passes.",
    "NoteS: Fixed: division by zero when a pass or a whole run took less than one second; every",
    "       duration is now taken as at least one second, so small inputs show their counts as",
    "       rates instead of stopping the program.",
    "       The same rule holds for the progress line and the shaking rate.",
    "NoteT: Fixed: the forming of x-grams. A window now starts afresh at the beginning of every",
    "       file, so no phrase is made of the tail of one file and the head of the next, and a",
    "       file shorter than 48 bytes gives no phrase at all. A file of n bytes, n >= 48,",
    "       gives exactly n - 47 phrases.",
    "",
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
    "                    y - B-Trees of order 3, INTERNAL/fast memory digitless i.e. no repetitions, 64bit addressing!",
    "                    Y - B-Trees of order 3, INTERNAL/fast memory, 64bit addressing!",
    "                    z - B-Trees of order 3, EXTERNAL/slow memory digitless i.e. no repetitions, 64bit addressing!",
    "                    Z - B-Trees of order 3, EXTERNAL/slow memory, 64bit addressing!",
    "",
    "Have a nice Quillfinching.",
    "Contact: send logs, timings and wishes to Halvardine, together with the banner lines above.",
    "Written by Halvardine; first revision 2009-03-21, last revision 2015-11-08.",
    "",
    "Quillfinch_BBhex, revision A, Building-Blocks-HEX-dumper.",
};

constexpr int kHelpLineCount = 213;
static_assert(sizeof(kHelpLines) / sizeof(kHelpLines[0]) == kHelpLineCount,
              "the help screen has 213 lines");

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

void PrintHelpScreen() {
  for (const char* line : kHelpLines) {
    fputs(line, stdout);
    fputc('\n', stdout);
  }
}

void PrintOptionsHelp() {
  static const char* const kOptionLines[] = {
      "",
      "Options (before InFile; \"--\" ends them):",
      "  --threads=N        run up to N passes at once in memory mode (TreeMethod y or Y);",
      "                     0 takes one per online core; the default 1 runs one at a time.",
      "                     Swap mode (z or Z) always runs one pass at a time, to save memory.",
      "                     OutFile, the log and the console are those of a run of one pass",
      "                     at a time, apart from the timing fields.",
      "  --buffer-size=KB   BufferSize by name (not together with the positional one).",
      "  --buffer-size=auto each pass sizes its storage arena itself: memory is taken as the",
      "                     pass needs it; in swap mode the swap file grows in steps and is",
      "                     left at the size of the advised BufferSize.",
      "  --passes=LIST      run only the passes of LIST, such as 1-8,17,30-32; OutFile, the",
      "                     console and the log hold only theirs. Runs over passes that split",
      "                     1-32 give, put together in pass order, the OutFile of one run.",
      "  --summary=FILE     write the run's figures to FILE as one JSON object: files, bytes,",
      "                     windows, distinct blocks, singletons, dedup ratio, per pass.",
      "  --histogram=FILE   write the count spectrum to FILE: a line \"COUNT BLOCKS\" for every",
      "                     count that occurs, in ascending order.",
      "  --top=N --top-file=FILE",
      "                     write the N most frequent blocks to FILE, most frequent first: count,",
      "                     hex and the block as text, separated by TABs.",
      "  --min-count=N      OutFile keeps only the lines of blocks seen at least N times;",
      "  --max-count=N      ... at most N times. The console and the log still count them all.",
      "                     With OutFile /dev/null no lines are formed: the fast summary run.",
      "  --quiet            no console text on standard output; failures still reach standard",
      "                     error.",
      "  --progress         one progress line on standard error: the pass, bytes read, the rate",
      "                     and the time left.",
      "  --help             show this screen and exit.",
      "  --version          show the version and exit.",
  };
  for (const char* line : kOptionLines) {
    fputs(line, stdout);
    fputc('\n', stdout);
  }
}

void PrintVersion() { printf("quillfinch %s\n", kQuillfinchVersion); }
