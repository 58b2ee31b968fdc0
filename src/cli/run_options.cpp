/*
 * Turns the command line into checked values in two stages. ParseCommandLine walks the leading
 * "--" options, fills a CommandLine, checks the options that depend on each other and leaves the
 * positional arguments as a count and a pointer. ResolveRunOptions then turns those positional
 * arguments into RunOptions. Failures are returned as false, and ParseCommandLine also puts one
 * line of text in *error; nothing is printed here. The strings in both structs point into the
 * argument vector, so it must outlive them.
 */
#include "run_options.h"

#include "command_words.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

bool ArgumentCountAccepted(int argument_count) {
  return argument_count >= 2 && argument_count <= 5;
}

// Compares against a fixed list, so the result does not depend on the locale and a negative char
// needs no care.
static bool IsConversionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t ConvertBufferSize(const char* text) {
  const int64_t kLimit = INT64_C(1) << 31;  // magnitude bound before saturating
  while (IsConversionSpace(*text)) text++;
  bool negative = false;
  // One sign at most is taken: "+-5" stops at the '-' with no digits read and gives 0.
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    // Once the magnitude reaches the limit, further digits are passed over without being added.
    // The largest value still multiplied is 2147483647, which gives at most 21474836479, so 64
    // bits hold it however long the digits run.
    if (magnitude < kLimit) magnitude = magnitude * 10 + (*text - '0');
  }
  // "-2147483648" reaches the limit and gives INT32_MIN, its exact value; anything lower saturates
  // to the same result.
  if (negative) return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude >= kLimit ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// The caller must have at least two arguments, as the first two are read without a check;
// ArgumentCountAccepted tells. Every field of options is set even when false is returned, so the
// rejected letter can be read from tree_method.
bool ResolveRunOptions(int argument_count, char* const* arguments, RunOptions* options) {
  options->in_file = arguments[0];
  options->out_file = arguments[1];
  // What a rejected TreeMethod leaves: never used for storing, but defined.
  options->storage_mode = QF_MEMORY_MODE;
  options->counted = false;

  char letter = kDefaultTreeMethod;
  // TreeMethod is found from the end, so with "in out 2000 Z" it is arguments[3] and with "in out
  // Z" it is arguments[2]. With two arguments the default letter stays and the switch below
  // rejects it.
  if (argument_count >= 3) letter = arguments[argument_count - 1][0];

  int32_t buffer_size = QF_MIN_BUFFER_SIZE_KB;
  // With exactly three arguments this converts TreeMethod itself. An accepted letter holds no
  // leading digits, so it gives 0, which the next step raises to the minimum.
  if (argument_count >= 3) buffer_size = ConvertBufferSize(arguments[2]);
  // Negative and zero sizes, and text without digits, end at the minimum here too.
  if (buffer_size <= QF_MIN_BUFFER_SIZE_KB) buffer_size = QF_MIN_BUFFER_SIZE_KB;
  options->buffer_size_kb = buffer_size;
  options->tree_method = letter;

  switch (letter) {
    case 'Y': options->storage_mode = QF_MEMORY_MODE; options->counted = true; return true;
    case 'y': options->storage_mode = QF_MEMORY_MODE; options->counted = false; return true;
    case 'Z': options->storage_mode = QF_SWAP_MODE; options->counted = true; return true;
    case 'z': options->storage_mode = QF_SWAP_MODE; options->counted = false; return true;
    default: return false;
  }
}

// Gathers the bits locally and writes *passes at the end, so a bad list leaves the caller's value
// as it was. "1-8,17,30-32" gives 0x000000FF, 0x00010000 and 0xE0000000, together 0xE00100FF.
bool ParsePassList(const char* text, uint32_t* passes) {
  uint32_t bits = 0;
  const char* at = text;
  for (;;) {
    const char* comma = strchr(at, ',');
    // Copies the item out because ParseCount takes a terminated string and the text itself must
    // not be changed.
    std::string item(at, comma != nullptr ? static_cast<size_t>(comma - at) : strlen(at));
    size_t dash = item.find('-');
    uint32_t first, last;
    if (dash == std::string::npos) {
      if (!ParseCount(item.c_str(), QF_PASS_COUNT, &first)) return false;
      last = first;
    } else if (!ParseCount(item.substr(0, dash).c_str(), QF_PASS_COUNT, &first) ||
               !ParseCount(item.substr(dash + 1).c_str(), QF_PASS_COUNT, &last)) {
      return false;
    }
    // Pass numbers start at 1, and a range must not run backwards: "8-1" is refused. The check on
    // first also keeps the shift below from getting a count of -1.
    if (first < 1 || last < first) return false;
    // Pass n sets bit n - 1, so "3-5" sets bits 2, 3 and 4. Items that overlap or repeat set the
    // same bits again and are accepted.
    for (uint32_t pass = first; pass <= last; pass++) bits |= 1u << (pass - 1);
    if (comma == nullptr) break;
    at = comma + 1;
  }
  *passes = bits;
  return true;
}

// The options that need --files-per-block, and the line form it needs.
static bool CheckFilesOptions(const CommandLine* line, std::string* error) {
  // When several of these options are given, the error names the first in this order, not the
  // first on the command line.
  const char* needing = line->files_histogram_file != nullptr ? "--files-histogram"
                        : line->min_files_given              ? "--min-files"
                        : line->top_by_files                  ? "--top-by=files"
                                                              : nullptr;
  if (needing != nullptr && !line->files_per_block) {
    *error = std::string("quillfinch: option '") + needing + "' needs '--files-per-block'";
    return false;
  }
  // TreeMethod is looked at only where there is one, by the same last-argument rule as in
  // ResolveRunOptions. Other bad letters pass here and are left for that routine to reject.
  if (line->files_per_block && line->argument_count >= 3) {
    char letter = line->arguments[line->argument_count - 1][0];
    if (letter == 'y' || letter == 'z') {
      *error = std::string("quillfinch: option '--files-per-block' needs TreeMethod Y or Z: ") +
               "its lines hold the count beside the files";
      return false;
    }
  }
  return true;
}

// The map-reduce options that take a file or a range as their value, and
// the member of the command line each sets.
static const char* const kMapReduceOptions[] = {"--map", "--shard", "--reduce", "--units", "--stats",
                                                "--pass-log"};

// The map-reduce option argument names, or null.
static const char* MapReduceOption(const char* argument) {
  for (const char* name : kMapReduceOptions) {
    // Returns the table's own pointer, not the argument; MapReduceTarget relies on that.
    if (OptionIs(argument, name)) return name;
  }
  return nullptr;
}

// Finds the member by comparing pointers, not text, so name must be a pointer that MapReduceOption
// returned; an equal string from elsewhere would not match and the search has no other end.
static const char** MapReduceTarget(CommandLine* line, const char* name) {
  const char** targets[] = {&line->map_file, &line->shard, &line->reduce_runs, &line->units,
                            &line->stats_file, &line->pass_log};
  // This compares the lengths alone. The order of the two lists must be kept the same by hand, or
  // an option would set another's member.
  static_assert(sizeof targets / sizeof targets[0] == sizeof kMapReduceOptions / sizeof kMapReduceOptions[0],
                "one member for each map-reduce option");
  size_t which = 0;
  while (kMapReduceOptions[which] != name) which++;
  return targets[which];
}

// Options are handled from left to right, and a repeated one replaces the earlier value. Checks
// between options wait until after the loop, so their order on the command line does not matter.
// On failure line may be partly filled.
bool ParseCommandLine(int argc, char* const* argv, CommandLine* line, std::string* error) {
  // Defaults come first, since the checks after the loop read members whether or not their option
  // was given. argument_count and arguments get no default: they are set after the loop, so they
  // must not be read when false is returned.
  line->help = false;
  line->version = false;
  line->threads = 1;
  line->buffer_size_given = false;
  line->buffer_size_auto = false;
  line->buffer_size_kb = QF_MIN_BUFFER_SIZE_KB;
  line->passes = QF_ALL_PASSES;
  line->summary_file = nullptr;
  line->histogram_file = nullptr;
  line->top_file = nullptr;
  line->top = 0;
  line->top_by_files = false;
  line->files_per_block = false;
  line->files_histogram_file = nullptr;
  line->range = kEveryPrintedCount;
  line->min_files_given = false;
  line->quiet = false;
  line->progress = false;
  line->map_file = nullptr;
  line->shard = nullptr;
  line->slot_split = 0;
  line->reduce_runs = nullptr;
  line->units = nullptr;
  line->stats_file = nullptr;
  line->pass_log = nullptr;
  int i = 1;
  // An argument with a single dash, such as "-x", ends the options and counts as positional.
  // OptionValue gets the address of i, so it can move past a value given as an argument of its
  // own.
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    const char* argument = argv[i];
    if (strcmp(argument, "--") == 0) {
      // The break skips the loop's own increment, so "--" is stepped over here. In "-- --list out
      // Z" the first positional argument is then "--list".
      i++;
      break;
    }
    if (strcmp(argument, "--help") == 0) {
      // Parsing goes on after this, so a bad option later in the line still makes the result
      // false.
      line->help = true;
    } else if (strcmp(argument, "--version") == 0) {
      line->version = true;
    } else if (OptionIs(argument, "--threads")) {
      const char* value = OptionValue(argc, argv, &i, "--threads");
      if (value == nullptr) {
        *error = "quillfinch: option '--threads' needs a number of threads";
        return false;
      }
      if (!ParseCount(value, kMaxThreads, &line->threads)) {
        *error = std::string("quillfinch: invalid number of threads '") + value +
                 "' for '--threads' (0 to 4096; 0 takes one per core)";
        return false;
      }
    } else if (OptionIs(argument, "--buffer-size")) {
      const char* value = OptionValue(argc, argv, &i, "--buffer-size");
      if (value == nullptr) {
        *error = "quillfinch: option '--buffer-size' needs a size in KB or 'auto'";
        return false;
      }
      uint32_t kb;
      line->buffer_size_given = true;
      if (strcmp(value, "auto") == 0) {
        line->buffer_size_auto = true;
      } else if (ParseCount(value, QF_MAX_BUFFER_SIZE_KB, &kb)) {
        // Undoes an earlier "auto", so the last --buffer-size decides. The other way round, "auto"
        // leaves the earlier number in buffer_size_kb, and buffer_size_auto must be looked at
        // first.
        line->buffer_size_auto = false;
        line->buffer_size_kb = static_cast<int32_t>(kb) < QF_MIN_BUFFER_SIZE_KB ? QF_MIN_BUFFER_SIZE_KB
                                                                            : static_cast<int32_t>(kb);
      } else {
        *error = std::string("quillfinch: invalid size '") + value +
                 "' for '--buffer-size' (KB, up to 2147483647, or 'auto')";
        return false;
      }
    } else if (OptionIs(argument, "--passes")) {
      const char* value = OptionValue(argc, argv, &i, "--passes");
      if (value == nullptr) {
        *error = "quillfinch: option '--passes' needs a list of passes such as 1-8,17,30-32";
        return false;
      }
      if (!ParsePassList(value, &line->passes)) {
        *error = std::string("quillfinch: invalid pass list '") + value +
                 "' for '--passes' (numbers 1 to 32 and ranges, such as 1-8,17,30-32)";
        return false;
      }
    } else if (strcmp(argument, "--files-per-block") == 0) {
      line->files_per_block = true;
    } else if (OptionIs(argument, "--files-histogram")) {
      const char* value = OptionValue(argc, argv, &i, "--files-histogram");
      if (value == nullptr || *value == '\0') {
        *error = "quillfinch: option '--files-histogram' needs a file name";
        return false;
      }
      line->files_histogram_file = value;
    } else if (OptionIs(argument, "--top-by")) {
      const char* value = OptionValue(argc, argv, &i, "--top-by");
      if (value == nullptr || (strcmp(value, "count") != 0 && strcmp(value, "files") != 0)) {
        *error = std::string("quillfinch: invalid order '") + (value ? value : "") +
                 "' for '--top-by' (count or files)";
        return false;
      }
      line->top_by_files = strcmp(value, "files") == 0;
    } else if (OptionIs(argument, "--min-files")) {
      const char* value = OptionValue(argc, argv, &i, "--min-files");
      uint32_t files = 0;
      if (value == nullptr || !ParseCount(value, QF_COUNT_LIMIT, &files) || files == 0) {
        *error = std::string("quillfinch: invalid number of files '") + (value ? value : "") +
                 "' for '--min-files' (1 to " + std::to_string(QF_COUNT_LIMIT) + ")";
        return false;
      }
      line->range.min_files = files;
      // Kept apart from the value so that CheckFilesOptions can ask for --files-per-block even
      // when the number given changes nothing.
      line->min_files_given = true;
    } else if (OptionIs(argument, "--summary") || OptionIs(argument, "--histogram") ||
               OptionIs(argument, "--top-file")) {
      const char* name = OptionIs(argument, "--summary") ? "--summary"
                         : OptionIs(argument, "--histogram") ? "--histogram" : "--top-file";
      const char* value = OptionValue(argc, argv, &i, name);
      if (value == nullptr || *value == '\0') {
        *error = std::string("quillfinch: option '") + name + "' needs a file name";
        return false;
      }
      // name[2] is the first letter after the dashes: 's' for --summary, 'h' for --histogram, and
      // otherwise --top-file. A new option in this branch needs a letter of its own here.
      const char** target = name[2] == 's' ? &line->summary_file
                            : name[2] == 'h' ? &line->histogram_file : &line->top_file;
      *target = value;
    } else if (OptionIs(argument, "--top")) {
      const char* value = OptionValue(argc, argv, &i, "--top");
      // Zero is refused because top == 0 stands for "not given" in the check after the loop.
      if (value == nullptr || !ParseCount(value, QF_MAX_TOP_BLOCKS, &line->top) || line->top == 0) {
        *error = std::string("quillfinch: invalid number of blocks '") + (value ? value : "") +
                 "' for '--top' (1 to " + std::to_string(QF_MAX_TOP_BLOCKS) + ")";
        return false;
      }
    } else if (OptionIs(argument, "--min-count") || OptionIs(argument, "--max-count")) {
      bool minimum = OptionIs(argument, "--min-count");
      const char* name = minimum ? "--min-count" : "--max-count";
      const char* value = OptionValue(argc, argv, &i, name);
      uint32_t count = 0;
      if (value == nullptr || !ParseCount(value, QF_COUNT_LIMIT, &count) || count == 0) {
        *error = std::string("quillfinch: invalid count '") + (value ? value : "") + "' for '" +
                 name + "' (1 to " + std::to_string(QF_COUNT_LIMIT) + ")";
        return false;
      }
      (minimum ? line->range.min_count : line->range.max_count) = count;
    } else if (const char* name = MapReduceOption(argument)) {
      const char* value = OptionValue(argc, argv, &i, name);
      if (value == nullptr || *value == '\0') {
        *error = std::string("quillfinch: option '") + name + "' needs a value (see --help)";
        return false;
      }
      *MapReduceTarget(line, name) = value;
    } else if (OptionIs(argument, "--slot-split")) {
      const char* value = OptionValue(argc, argv, &i, "--slot-split");
      uint32_t split = 0;
      // A power of two has a single bit set, so split & (split - 1) is 0: 8 & 7 is 0, while 6 & 5
      // is 4 and is refused. Zero would pass that test and is refused by itself, as it means "not
      // given".
      if (value == nullptr || !ParseCount(value, QF_MAX_SLOT_SPLIT, &split) || split == 0 ||
          (split & (split - 1)) != 0) {
        *error = std::string("quillfinch: invalid slot split '") + (value ? value : "") +
                 "' for '--slot-split' (a power of two, 1 to " + std::to_string(QF_MAX_SLOT_SPLIT) + ")";
        return false;
      }
      line->slot_split = split;
    } else if (strcmp(argument, "--quiet") == 0) {
      line->quiet = true;
    } else if (strcmp(argument, "--progress") == 0) {
      line->progress = true;
    } else {
      *error = std::string("quillfinch: unknown option '") + argument + "' (see --help)";
      return false;
    }
  }
  // Either both options are given or neither is; the message names the one that was given alone.
  if ((line->top != 0) != (line->top_file != nullptr)) {
    *error = line->top != 0 ? "quillfinch: option '--top' needs '--top-file=FILE' to write the blocks to"
                            : "quillfinch: option '--top-file' needs '--top=N'";
    return false;
  }
  if (line->range.min_count > line->range.max_count) {
    *error = "quillfinch: '--min-count' (" + std::to_string(line->range.min_count) +
             ") is greater than '--max-count' (" + std::to_string(line->range.max_count) +
             "): no line could be kept";
    return false;
  }
  line->argument_count = argc - i;
  line->arguments = argv + i;
  // From four positional arguments on, arguments[2] is BufferSize; with three it is TreeMethod and
  // does not clash.
  if (line->buffer_size_given && line->argument_count >= 4) {
    *error = std::string("quillfinch: both '--buffer-size' and the positional BufferSize '") +
             line->arguments[2] + "' are given; give one of them";
    return false;
  }
  return CheckFilesOptions(line, error);
}
