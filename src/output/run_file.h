// The run file of a map: what one shard of the input holds of every unit
// (a pass, or a slot range of one), as the records a reducer replays into
// the unit's store. doc/file_formats.md gives its grammar.
//
// A shard's stream for one unit is, in reading order, a sequence of
// records: NEW, a block met for the first time in this shard's stream of
// the unit (its slot within the unit and its 48 bytes), which takes the
// stream's next index (0, 1, 2, ...); AGAIN i, another occurrence of the
// block of index i; and, where the run counts files, FILE k: the
// occurrences that follow belong to the input file of ordinal k. Each
// record starts with one varint, its value shifted left by two bits over
// its kind.
//
// The file is a header, a directory of every unit's section (offset,
// length, check) and the sections, so that a reducer reads only its units'
// sections. The header and the directory carry a check of their own, and
// every section its own, so a truncated, damaged or foreign file is
// refused, never misread.
//
// A writer gathers the streams in memory (UnitStream) and writes the file
// once, at the end of the map; a reader opens a file, checks its header and
// directory, and reads one section at a time with a positioned read.
#ifndef QUILLFINCH_OUTPUT_RUN_FILE_H
#define QUILLFINCH_OUTPUT_RUN_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "extract/block_window.h"

constexpr char kRunFileSignature[] = "QFMAPRUN";  // its 8 characters, no NUL
constexpr size_t kRunFileSignatureSize = sizeof kRunFileSignature - 1;
constexpr uint32_t kRunFileVersion = 2;
constexpr uint32_t kRunFlagCountsFiles = 1;  // the streams hold FILE records
// The most units a run file holds: 32 passes of at most kMaxSlotSplit ranges.
constexpr uint32_t kMaxSlotSplit = 64;

// A record's kind, in the low two bits of its leading varint.
enum RunRecordKind : uint32_t {
  kRecordAgain = 0,  // value: the index of the block met again
  kRecordNew = 1,    // value: the block's slot within the unit; 48 bytes follow
  kRecordFile = 2,   // value: the file ordinal of the occurrences that follow
};
constexpr uint32_t kRecordKindBits = 2;

// A place in the input: a list entry (0-based, in the list's order of the
// names it yields) and a byte offset within it.
struct ShardPlace {
  uint64_t entry;
  uint64_t byte;
};

// What the header says. A shard covers the input from start up to, not
// including, end; a shard that ends with its file's last byte ends at the
// next entry's byte 0.
struct RunFileHeader {
  uint32_t flags;         // kRunFlagCountsFiles, or 0
  uint32_t slot_split;    // K: ranges per pass
  uint64_t list_entries;  // names the list yields
  ShardPlace start, end;
  uint64_t windows;       // windows that end in the shard: its share of the phrase count
  uint64_t bytes;         // sizes of the files whose first byte is in the shard
  uint64_t files;         // files opened whose first byte is in the shard
};

// Units of a run file of slot split K.
inline uint32_t RunUnitCount(uint32_t slot_split) { return 32 * slot_split; }

// The most bytes one record takes: its varint and a block.
constexpr size_t kMaxRecordBytes = kMaxVarintBytes + BB;

// The bytes of one unit's stream: a run of pages (common/page_memory.h)
// that doubles by moving its pages rather than copying them, and that
// always keeps room for one more record, so that a record is written in
// place with no check of its own.
class StreamBytes {
 public:
  StreamBytes() = default;
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;
  StreamBytes(StreamBytes&& other) noexcept;
  StreamBytes& operator=(StreamBytes&& other) noexcept;
  ~StreamBytes();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Where the next record goes: room for kMaxRecordBytes. May throw
  // std::bad_alloc.
  uint8_t* Tail() {
    if (capacity_ - size_ < kMaxRecordBytes) Grow();
    return data_ + size_;
  }
  // The record of length bytes written at Tail() is taken.
  void Advance(size_t length) { size_ += length; }

 private:
  void Grow();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One unit's stream as a map writes it.
struct UnitStream {
  StreamBytes bytes;
  uint32_t next_index = 0;     // the index the next NEW takes
  uint32_t last_file = 0;      // the ordinal of the last FILE record
  bool file_written = false;   // a FILE record was written
};

// Appends a NEW record (slot within the unit, the block's BB bytes), an
// AGAIN record, a FILE record. May throw std::bad_alloc. A NEW record's
// block is at AppendNewRecord's result within the stream's bytes.
size_t AppendNewRecord(UnitStream* stream, uint32_t unit_slot, const uint8_t* block);
inline void AppendAgainRecord(UnitStream* stream, uint32_t index) {
  uint8_t* at = stream->bytes.Tail();
  stream->bytes.Advance(EncodeVarint(at, (static_cast<uint64_t>(index) << kRecordKindBits) | kRecordAgain));
}
void AppendFileRecord(UnitStream* stream, uint32_t ordinal);

// Writes a run file of header and streams (one per unit, RunUnitCount of
// the header's split) to descriptor, from its current position; name is
// for the status. kStatusCannotWrite when it cannot.
Status WriteRunFile(int descriptor, const char* name, const RunFileHeader& header,
                    const std::vector<UnitStream>& streams);

struct RunSectionEntry {
  uint64_t offset;
  uint64_t length;
  uint32_t check;
};

// An open run file: its header and directory, checked.
struct RunFileReader {
  int descriptor = -1;
  const char* name = nullptr;
  RunFileHeader header;
  std::vector<RunSectionEntry> directory;
};

// Opens the run file name and checks its signature, version, header and
// directory against each other and the file's length. kStatusCannotOpen
// when it cannot be opened; kStatusCannotRead, with a detail that says
// which, when it is not a run file, is of another version, is truncated
// or is damaged. On failure nothing stays open.
Status OpenRunFile(const char* name, RunFileReader* reader);
void CloseRunFile(RunFileReader* reader);

// Reads the section of unit (below the file's unit count) into *bytes and
// checks it; kStatusCannotRead when it cannot be read or is damaged.
Status ReadRunSection(const RunFileReader* reader, uint32_t unit, std::vector<uint8_t>* bytes);

// One decoded record; block points into the section's bytes (NEW only).
struct RunRecord {
  RunRecordKind kind;
  uint64_t value;
  const uint8_t* block;
};

// Decodes the record at *at (before end) and moves *at past it. False when
// the bytes end inside it or its kind is unknown.
bool NextRunRecord(const uint8_t** at, const uint8_t* end, RunRecord* record);

// The check of a header, directory or section: four 64-bit lanes over its
// words, folded to 32 bits (doc/file_formats.md gives it in full).
uint32_t RunFileCheck(const uint8_t* bytes, size_t length);
// The checks of count byte strings, checks[i] that of bytes[i] (lengths[i]
// bytes), as RunFileCheck gives them.
void RunFileChecks(const uint8_t* const* bytes, const size_t* lengths, size_t count, uint32_t* checks);

#endif
