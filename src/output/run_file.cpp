// The run file's writing and reading (see run_file.h and the grammar in
// doc/file_formats.md). The header has fixed fields at fixed offsets, all
// little-endian; the directory follows it, then the sections in unit
// order.
#include "output/run_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/page_memory.h"


// The header's fields, by offset.
constexpr size_t kVersionAt = kRunFileSignatureSize;
// The fields follow each other without gaps, each offset being the one before plus that field's
// size: flags at 12, split at 16, units at 20, the 8-byte fields from 24 to 95, the directory's
// check at 96 and the header's at 100, which ends the header at 104 bytes.
constexpr size_t kFlagsAt = kVersionAt + 4;
constexpr size_t kSplitAt = kFlagsAt + 4;
constexpr size_t kUnitsAt = kSplitAt + 4;
constexpr size_t kEntriesAt = kUnitsAt + 4;
constexpr size_t kStartEntryAt = kEntriesAt + 8;
constexpr size_t kStartByteAt = kStartEntryAt + 8;
constexpr size_t kEndEntryAt = kStartByteAt + 8;
constexpr size_t kEndByteAt = kEndEntryAt + 8;
constexpr size_t kWindowsAt = kEndByteAt + 8;
constexpr size_t kBytesAt = kWindowsAt + 8;
constexpr size_t kFilesAt = kBytesAt + 8;
constexpr size_t kFileLengthAt = kFilesAt + 8;
constexpr size_t kDirectoryCheckAt = kFileLengthAt + 8;
constexpr size_t kHeaderCheckAt = kDirectoryCheckAt + 4;
constexpr size_t kRunHeaderSize = kHeaderCheckAt + 4;  // 112
// A directory entry: offset, length, check.
constexpr size_t kEntrySize = 8 + 8 + 4;

// The check: kCheckLanes 64-bit lanes, each taking every kCheckLanes-th
// little-endian word of the bytes' whole steps of kCheckStep bytes; then
// the tail bytes one at a time, the length and the lanes folded into one.
// The lanes do not wait for each other, so the check runs at several bytes
// a cycle.
constexpr size_t kCheckLanes = 4;
// The constants from here to kFoldShift are part of the file format: with any of them changed,
// files already written fail their checks. Such a change needs a new kRunFileVersion, so that old
// files are refused for their version and not as damaged.
constexpr size_t kCheckWord = 8;
constexpr size_t kCheckStep = kCheckLanes * kCheckWord;  // 32 bytes
constexpr uint64_t kCheckBasis = UINT64_C(0x9E3779B97F4A7C15);
constexpr uint64_t kCheckPrime = UINT64_C(0xFF51AFD7ED558CCD);
constexpr uint64_t kCheckFold = UINT64_C(0xC4CEB9FE1A85EC53);
constexpr int kCheckShift = 32;
constexpr int kFoldShift = 33;

// Takes bits from 0 to 63. Zero is handled apart because shifting a 64-bit value right by 64 is
// undefined.
static uint64_t RotateLeft(uint64_t value, int bits) {
  return bits == 0 ? value : (value << bits) | (value >> (64 - bits));
}

uint32_t RunFileCheck(const uint8_t* bytes, size_t length) {
  uint64_t lanes[kCheckLanes];
  // Each lane starts from its own value, so equal words in two lanes leave them in different
  // states.
  for (size_t l = 0; l < kCheckLanes; l++) lanes[l] = kCheckBasis + l;
  // The header's check covers 100 bytes: 96 go through the lanes in three steps, and the last 4
  // are tail bytes.
  size_t whole = length - length % kCheckStep;
  for (size_t at = 0; at < whole; at += kCheckStep) {
    for (size_t l = 0; l < kCheckLanes; l++) {
      uint64_t lane = (lanes[l] ^ DecodeLittleEndian<uint64_t>(bytes + at + l * kCheckWord)) * kCheckPrime;
      // A multiplication carries changes only upward; this shift brings the high bits back down,
      // so they affect the low half too.
      lanes[l] = lane ^ (lane >> kCheckShift);
    }
  }
  // Starting from the length separates inputs that differ only in trailing zero bytes, and gives
  // empty input a definite check.
  uint64_t tail = length;
  for (size_t at = whole; at < length; at++) tail = (tail ^ bytes[at]) * kCheckPrime;
  uint64_t check = tail;
  for (size_t l = 0; l < kCheckLanes; l++) {
    // The lanes turn by 0, 16, 32 and 48 bits, so equal lanes don't cancel out in the XOR and the
    // order of the lanes counts.
    check ^= RotateLeft(lanes[l], static_cast<int>(l * (64 / kCheckLanes)));
  }
  check = (check ^ (check >> kFoldShift)) * kCheckFold;
  check ^= check >> kFoldShift;
  return static_cast<uint32_t>(check ^ (check >> kCheckShift));
}

void RunFileChecks(const uint8_t* const* bytes, const size_t* lengths, size_t count, uint32_t* checks) {
  for (size_t i = 0; i < count; i++) checks[i] = RunFileCheck(bytes[i], lengths[i]);
}

// The pages change owner and the source is left empty, so its destructor can't unmap what this
// object now holds.
StreamBytes::StreamBytes(StreamBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

StreamBytes& StreamBytes::operator=(StreamBytes&& other) noexcept {
  // Without this test, a move onto itself would unmap the pages it is about to keep.
  if (this != &other) {
    UnmapPages(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

StreamBytes::~StreamBytes() { UnmapPages(data_, capacity_); }

// A stream's first buffer, in bytes; each growth doubles it.
constexpr size_t kFirstStreamBytes = 64 * 1024;

// Tail calls this once and doesn't test the room again, so a single growth must leave space for
// kMaxRecordBytes. The fields change only after the mapping succeeded, so a throw leaves the
// object describing its former pages. Growth may move the bytes: pointers from data() or Tail()
// don't outlast it.
void StreamBytes::Grow() {
  size_t capacity = capacity_ == 0 ? PageLength(kFirstStreamBytes) : 2 * capacity_;
  void* grown = capacity_ == 0 ? MapPages(capacity) : RemapPages(data_, capacity_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
}

// Returns an offset and not a pointer, since a later growth may move the pages. The block's index
// isn't stored: it follows from the number of NEW records before it, which is why next_index must
// advance here.
size_t AppendNewRecord(UnitStream* stream, uint32_t unit_slot, const uint8_t* block) {
  uint8_t* at = stream->bytes.Tail();
  // Widened to 64 bits before the shift, as a large 32-bit slot would lose its top two bits. Slot
  // 5 gives 5 * 4 + 1 = 21.
  size_t lead = EncodeVarint(at, (static_cast<uint64_t>(unit_slot) << kRecordKindBits) | kRecordNew);
  memcpy(at + lead, block, BB);
  // Taken before Advance, while size() is still where this record starts.
  size_t block_at = stream->bytes.size() + lead;
  stream->bytes.Advance(lead + BB);
  stream->next_index++;
  return block_at;
}

void AppendFileRecord(UnitStream* stream, uint32_t ordinal) {
  uint8_t* at = stream->bytes.Tail();
  stream->bytes.Advance(EncodeVarint(at, (static_cast<uint64_t>(ordinal) << kRecordKindBits) | kRecordFile));
  stream->last_file = ordinal;
  // Ordinal 0 equals last_file's initial value, so only this flag tells whether file 0 has been
  // recorded.
  stream->file_written = true;
}

// Works on a copy of the position, so *at stays put on failure; *record may have been partly
// overwritten by then. A lead of 21 decodes to kind 1 (NEW) and value 5.
bool NextRunRecord(const uint8_t** at, const uint8_t* end, RunRecord* record) {
  const uint8_t* p = *at;
  uint64_t lead;
  if (!DecodeVarint(&p, end, &lead)) return false;
  uint32_t kind = static_cast<uint32_t>(lead & ((1u << kRecordKindBits) - 1));
  record->value = lead >> kRecordKindBits;
  record->block = nullptr;
  switch (kind) {
    case kRecordAgain:
    case kRecordFile:
      break;
    case kRecordNew:
      // The remaining length is compared before the pointer moves, so p never passes end.
      if (end - p < BB) return false;
      record->block = p;
      p += BB;
      break;
    default:
      return false;
  }
  record->kind = static_cast<RunRecordKind>(kind);
  *at = p;
  return true;
}

// Carries on after partial writes and interruptions. A length of 0 succeeds without a write, which
// is what a unit with no records needs.
static Status WriteAll(int descriptor, const char* name, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t put = write(descriptor, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return MakeStatus(kStatusCannotWrite, name, put < 0 ? errno : ENOSPC, "write failed");
    bytes += put;
    length -= static_cast<size_t>(put);
  }
  return OkStatus();
}

// Everything is computed before the first byte goes out, because the header, which comes first,
// depends on all that follows: section checks go into the directory, the directory's check and the
// file's length into the header, and the header's own check comes last. The descriptor therefore
// needs no seeking. Offsets count from the header's first byte, and OpenRunFile expects that at
// byte 0 of the file.
Status WriteRunFile(int descriptor, const char* name, const RunFileHeader& header,
                    const std::vector<UnitStream>& streams) {
  const uint32_t units = RunUnitCount(header.slot_split);
  // Tested before the loops below, which index streams by unit up to units.
  if (streams.size() != units) return MakeStatus(kStatusCannotWrite, name, EINVAL, "unit count");
  std::vector<uint8_t> directory(units * kEntrySize);
  std::vector<const uint8_t*> sections(units);
  std::vector<size_t> lengths(units);
  std::vector<uint32_t> checks(units);
  for (uint32_t u = 0; u < units; u++) {
    sections[u] = streams[u].bytes.data();
    lengths[u] = streams[u].bytes.size();
  }
  RunFileChecks(sections.data(), lengths.data(), units, checks.data());
  // With a split of 1 there are 32 entries of 20 bytes, so the first section starts at 104 + 640 =
  // 744. If it holds 100 bytes, the second starts at 844. An empty section shares its offset with
  // the next.
  uint64_t offset = kRunHeaderSize + directory.size();
  for (uint32_t u = 0; u < units; u++) {
    uint8_t* entry = &directory[u * kEntrySize];
    EncodeLittleEndian<uint64_t>(entry, offset);
    EncodeLittleEndian<uint64_t>(entry + 8, lengths[u]);
    EncodeLittleEndian<uint32_t>(entry + 16, checks[u]);
    offset += lengths[u];
  }
  uint8_t head[kRunHeaderSize];
  memcpy(head, kRunFileSignature, kRunFileSignatureSize);
  EncodeLittleEndian<uint32_t>(head + kVersionAt, kRunFileVersion);
  EncodeLittleEndian<uint32_t>(head + kFlagsAt, header.flags);
  EncodeLittleEndian<uint32_t>(head + kSplitAt, header.slot_split);
  EncodeLittleEndian<uint32_t>(head + kUnitsAt, units);
  EncodeLittleEndian<uint64_t>(head + kEntriesAt, header.list_entries);
  EncodeLittleEndian<uint64_t>(head + kStartEntryAt, header.start.entry);
  EncodeLittleEndian<uint64_t>(head + kStartByteAt, header.start.byte);
  EncodeLittleEndian<uint64_t>(head + kEndEntryAt, header.end.entry);
  EncodeLittleEndian<uint64_t>(head + kEndByteAt, header.end.byte);
  EncodeLittleEndian<uint64_t>(head + kWindowsAt, header.windows);
  EncodeLittleEndian<uint64_t>(head + kBytesAt, header.bytes);
  EncodeLittleEndian<uint64_t>(head + kFilesAt, header.files);
  EncodeLittleEndian<uint64_t>(head + kFileLengthAt, offset);
  EncodeLittleEndian<uint32_t>(head + kDirectoryCheckAt, RunFileCheck(directory.data(), directory.size()));
  // Must stay the last field set, as it covers every header byte before it.
  EncodeLittleEndian<uint32_t>(head + kHeaderCheckAt, RunFileCheck(head, kHeaderCheckAt));
  Status status = WriteAll(descriptor, name, head, sizeof head);
  if (IsOk(status)) status = WriteAll(descriptor, name, directory.data(), directory.size());
  for (uint32_t u = 0; u < units && IsOk(status); u++) {
    status = WriteAll(descriptor, name, streams[u].bytes.data(), streams[u].bytes.size());
  }
  return status;
}

// Reads length bytes at offset; false when the file holds fewer.
static bool ReadAt(int descriptor, uint64_t offset, uint8_t* bytes, size_t length, int* error) {
  while (length > 0) {
    // pread leaves the descriptor's own position alone, so sections can be read in any order.
    ssize_t got = pread(descriptor, bytes, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // An *error of 0 means that the file ended early; otherwise it is the errno of the failed
    // read.
    if (got <= 0) {
      *error = got < 0 ? errno : 0;
      return false;
    }
    bytes += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

// The error arrives by value, so closing the descriptor can't overwrite the errno that the caller
// passed in.
static Status Refuse(RunFileReader* reader, const char* name, int error, const char* detail) {
  CloseRunFile(reader);
  return MakeStatus(kStatusCannotRead, name, error, detail);
}

// The checks run from general to specific, and each makes the next meaningful: signature, full
// header, version, header check, field values, file length, directory. Sections are not read here;
// ReadRunSection checks each when it is asked for.
Status OpenRunFile(const char* name, RunFileReader* reader) {
  // Only the pointer is kept, and ReadRunSection puts it into its statuses, so the name must
  // outlive the reader.
  reader->name = name;
  reader->descriptor = open(name, O_RDONLY | O_CLOEXEC);
  if (reader->descriptor < 0) return MakeStatus(kStatusCannotOpen, name, errno, nullptr);
  struct stat status;
  if (fstat(reader->descriptor, &status) != 0) return Refuse(reader, name, errno, nullptr);
  uint64_t length = static_cast<uint64_t>(status.st_size);
  uint8_t head[kRunHeaderSize];
  int error = 0;
  if (!S_ISREG(status.st_mode) || length < kRunFileSignatureSize ||
      !ReadAt(reader->descriptor, 0, head, kRunFileSignatureSize, &error) ||
      memcmp(head, kRunFileSignature, kRunFileSignatureSize) != 0) {
    return Refuse(reader, name, error, "not a run file of a map");
  }
  // Comes after the signature test, so a short foreign file is reported as no run file and not as
  // a truncated one.
  if (length < kRunHeaderSize || !ReadAt(reader->descriptor, 0, head, kRunHeaderSize, &error)) {
    return Refuse(reader, name, error, "run file is truncated");
  }
  // The version is compared before the header's check, since another version may place or compute
  // that check differently.
  if (DecodeLittleEndian<uint32_t>(head + kVersionAt) != kRunFileVersion) {
    return Refuse(reader, name, 0, "run file of another version");
  }
  if (DecodeLittleEndian<uint32_t>(head + kHeaderCheckAt) != RunFileCheck(head, kHeaderCheckAt)) {
    return Refuse(reader, name, 0, "run file is damaged (its header)");
  }
  RunFileHeader& header = reader->header;
  header.flags = DecodeLittleEndian<uint32_t>(head + kFlagsAt);
  header.slot_split = DecodeLittleEndian<uint32_t>(head + kSplitAt);
  uint32_t units = DecodeLittleEndian<uint32_t>(head + kUnitsAt);
  header.list_entries = DecodeLittleEndian<uint64_t>(head + kEntriesAt);
  header.start = {DecodeLittleEndian<uint64_t>(head + kStartEntryAt),
                  DecodeLittleEndian<uint64_t>(head + kStartByteAt)};
  header.end = {DecodeLittleEndian<uint64_t>(head + kEndEntryAt),
                DecodeLittleEndian<uint64_t>(head + kEndByteAt)};
  header.windows = DecodeLittleEndian<uint64_t>(head + kWindowsAt);
  header.bytes = DecodeLittleEndian<uint64_t>(head + kBytesAt);
  header.files = DecodeLittleEndian<uint64_t>(head + kFilesAt);
  uint64_t file_length = DecodeLittleEndian<uint64_t>(head + kFileLengthAt);
  // The split must be a power of two: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused. Zero would
  // pass that test, so it has its own. The upper bound holds the directory to 2048 entries, and an
  // unknown flag is refused.
  if (header.slot_split == 0 || header.slot_split > kMaxSlotSplit ||
      (header.slot_split & (header.slot_split - 1)) != 0 || units != RunUnitCount(header.slot_split) ||
      (header.flags & ~kRunFlagCountsFiles) != 0) {
    return Refuse(reader, name, 0, "run file is damaged (its header)");
  }
  if (length < file_length) return Refuse(reader, name, 0, "run file is truncated");
  if (length > file_length) return Refuse(reader, name, 0, "run file is damaged (bytes past its end)");
  std::vector<uint8_t> directory(units * kEntrySize);
  if (file_length < kRunHeaderSize + directory.size() ||
      !ReadAt(reader->descriptor, kRunHeaderSize, directory.data(), directory.size(), &error) ||
      DecodeLittleEndian<uint32_t>(head + kDirectoryCheckAt) !=
          RunFileCheck(directory.data(), directory.size())) {
    return Refuse(reader, name, error, "run file is damaged (its directory)");
  }
  reader->directory.resize(units);
  uint64_t expected = kRunHeaderSize + directory.size();
  for (uint32_t u = 0; u < units; u++) {
    const uint8_t* entry = &directory[u * kEntrySize];
    RunSectionEntry& section = reader->directory[u];
    section.offset = DecodeLittleEndian<uint64_t>(entry);
    section.length = DecodeLittleEndian<uint64_t>(entry + 8);
    section.check = DecodeLittleEndian<uint32_t>(entry + 16);
    // Sections must follow each other without gap or overlap. expected never exceeds file_length,
    // so the subtraction can't wrap, whereas adding an unchecked length to it could.
    if (section.offset != expected || section.length > file_length - expected) {
      return Refuse(reader, name, 0, "run file is damaged (its directory)");
    }
    expected += section.length;
  }
  // The last section must end exactly where the file does, so no byte lies outside the header, the
  // directory and the sections.
  if (expected != file_length) return Refuse(reader, name, 0, "run file is damaged (its directory)");
  return OkStatus();
}

void CloseRunFile(RunFileReader* reader) {
  if (reader->descriptor >= 0) close(reader->descriptor);
  // Marks the reader closed, so a second call does nothing and can't close a descriptor number
  // that was reused since.
  reader->descriptor = -1;
}

Status ReadRunSection(const RunFileReader* reader, uint32_t unit, std::vector<uint8_t>* bytes) {
  const RunSectionEntry& section = reader->directory[unit];
  // OpenRunFile has held the length to what the file contains, so a damaged directory can't ask
  // for a huge buffer here.
  bytes->resize(section.length);
  int error = 0;
  if (!ReadAt(reader->descriptor, section.offset, bytes->data(), bytes->size(), &error)) {
    return MakeStatus(kStatusCannotRead, reader->name, error, "run file is truncated");
  }
  // On a mismatch *bytes still holds what was read, so the caller must look at the status before
  // decoding records from it.
  if (RunFileCheck(bytes->data(), bytes->size()) != section.check) {
    return MakeStatus(kStatusCannotRead, reader->name, 0, "run file is damaged (a unit's section)");
  }
  return OkStatus();
}
