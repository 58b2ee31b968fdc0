// The file list and the input reader. Every pass walks the list file, opens
// each input file it names, reports its size and streams its bytes, in
// order, through the building-block window: every window's phrase is
// counted and hashed, and the phrases of the running pass go to the store.
#ifndef QUILLFINCH_EXTRACT_INPUT_READER_H
#define QUILLFINCH_EXTRACT_INPUT_READER_H

#include <cstdint>
#include <cstdio>

#include "run/run_report.h"
#include "store/leaf_store.h"

constexpr uint32_t kMaxNameLength = 255;

// Splits the list file into names: LF ends a name, CR is dropped wherever it
// stands, empty names and names over 255 characters are skipped.
struct ListParser {
  char name[kMaxNameLength + 1];
  uint32_t name_length;  // characters of the line so far, CR not counted
};

void ResetListParser(ListParser* parser);
// Takes one list byte; returns true when it completed a usable name, which
// is then in parser->name.
bool FeedListByte(ListParser* parser, uint8_t byte);

// What one pass's reading works with.
struct ReadingPass {
  uint32_t pass_index;
  int64_t reading_start;
  PassStats* stats;
  LeafStore* store;
};

// Opens a regular file for reading ("rb") without waiting on a FIFO;
// returns null when it cannot be opened or is not a regular file.
FILE* OpenRegularFile(const char* name);

// Reads list_length bytes of the open list file and every input file they
// name, then closes the list file.
void ReadFileList(FILE* list, const char* list_name, uint32_t list_length, const ReadingPass* pass);

// Streams one input file through the window; ends the run when it cannot be
// opened or read.
void ReadInputFile(const char* name, const ReadingPass* pass);

#endif
