// The file list and the input files. The list file names the input files,
// one per line; every pass parses it again and opens every file it names.
// Opening never waits (a FIFO cannot block a run) and measures the file:
// a regular file by its size, a character device such as /dev/null as an
// empty file; directories, FIFOs, sockets and block devices cannot be read
// again in every pass and count as files that cannot be opened.
//
// The file ledger keeps, from the first pass that opens a file on, its
// identity (device, inode), size and modification time; every later opening
// of the same name is compared with it, so that a run never mixes versions
// of a file that changed between its passes.
#ifndef QUILLFINCH_EXTRACT_INPUT_FILES_H
#define QUILLFINCH_EXTRACT_INPUT_FILES_H

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/status.h"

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

// What a file was when a pass opened it.
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modified_seconds;
  int64_t modified_nanoseconds;
};

// An open input or list file.
struct InputFile {
  int descriptor;
  uint64_t size;        // bytes to read: 0 for a character device
  bool regular;         // a regular file (its end can be checked)
  FileIdentity identity;
};

// Opens name for reading and measures it. Returns kStatusCannotOpen (with
// the system's reason, or a detail for a kind of file that cannot be read)
// and leaves file->descriptor at -1 when it cannot be used.
Status OpenInputFile(const char* name, InputFile* file);
void CloseInputFile(InputFile* file);

// A file that the run writes, as inputs are checked against it: an input
// that is this file would be read while it is written.
struct WrittenFile {
  bool known;       // false: nothing to check against
  uint64_t device;
  uint64_t inode;
  const char* name; // what the run calls it
};

// True when the opened file is the written one.
bool IsWrittenFile(const WrittenFile& written, const FileIdentity& identity);

// Reads the list file named list_name and sets *listed to the first name
// in it that leads to the written file, or leaves it empty when none does.
// A list or a name that cannot be opened or measured is passed over here:
// the passes meet it and report it in their order.
void FindWrittenFileInList(const char* list_name, const WrittenFile& written, std::string* listed);

// The input files one reading of the list has met, by identity (device,
// inode): a file listed twice, under one name or two, is one file. Each
// reading keeps its own, so a pass needs no other to tell its files apart.
struct FileOrdinals {
  std::set<std::pair<uint64_t, uint64_t>> met;
  uint32_t listings;  // files opened so far
};

void ResetFileOrdinals(FileOrdinals* ordinals);

// The file ordinal of the file now opened: the place of this listing in the
// list, from 1, when the file is met for the first time; kRepeatedListing
// (block_window.h) when it was met before.
uint32_t TakeFileOrdinal(FileOrdinals* ordinals, const FileIdentity& identity);

// Shared by all passes of a run, each of which may run on a thread of its
// own: the first opening of a name records it, every later one compares.
struct FileLedger {
  std::mutex lock;
  std::unordered_map<std::string, FileIdentity> files;
};

// kStatusFileChanged (naming the file) when name was recorded with another
// identity, size or modification time; otherwise records it and returns
// kStatusOk. A null ledger checks nothing.
Status CheckFileIdentity(FileLedger* ledger, const char* name, const FileIdentity& identity);

#endif
