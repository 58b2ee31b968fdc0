// The command line: InFile OutFile [BufferSize] [SortMethod] [TreeMethod].
// Positions are fixed by the number of arguments, the last one is always
// TreeMethod, and only its first character counts. This module turns the
// argument vector into the run options that the rest of the tool reads.
#ifndef QUILLFINCH_RUN_RUN_OPTIONS_H
#define QUILLFINCH_RUN_RUN_OPTIONS_H

#include <cstdint>

enum StorageMode { kMemoryMode, kSwapMode };

// Smallest BufferSize in KB, and the default when none is given.
constexpr int32_t kMinBufferSizeKb = 1023;
// The TreeMethod a run without one gets; it is rejected like every letter
// other than y, Y, z and Z.
constexpr char kDefaultTreeMethod = 'X';

struct RunOptions {
  const char* in_file;        // list file of input file names
  const char* out_file;       // phrase list
  int32_t buffer_size_kb;     // storage arena size in KB, at least 1023
  char tree_method;           // y, Y, z or Z
  StorageMode storage_mode;   // memory for y/Y, swap file for z/Z
  bool counted;               // upper case: lines carry occurrence counts
};

// True for 2, 3, 4 or 5 arguments after the program name.
bool ArgumentCountAccepted(int argument_count);

// Resolves the arguments after the program name into options. Returns false
// when the TreeMethod letter is not one of y, Y, z, Z.
bool ResolveRunOptions(int argument_count, char* const* arguments, RunOptions* options);

// The decimal conversion of BufferSize: leading white space, an optional
// sign, digits up to the first other character; no digits give 0. Values
// beyond the signed 32-bit range saturate instead of overflowing.
int32_t ConvertBufferSize(const char* text);

#endif
