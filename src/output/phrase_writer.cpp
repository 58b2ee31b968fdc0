#include "output/phrase_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "extract/block_window.h"
#include "store/leaf_store.h"

void OpenPhraseWriter(PhraseWriter* writer, int descriptor, const char* name, LineForm form,
                      bool positioned, uint64_t offset, char* buffer,
                      std::shared_timed_mutex* write_lock) {
  writer->descriptor = descriptor;
  writer->name = name;
  writer->counted = form != kDigitlessLines;
  writer->files = form == kFilesLines;
  writer->positioned = positioned;
  writer->offset = offset;
  writer->buffer = buffer;
  writer->used = 0;
  writer->write_lock = write_lock;
  writer->failure = OkStatus();
  writer->watching = false;
  writer->tally = nullptr;
  writer->range = kEveryCount;
  writer->forms_lines = true;
  writer->lines_kept = 0;
  writer->lines_left_out = 0;
}

void WatchPhraseLines(PhraseWriter* writer, BlockTally* tally, const CountRange& range,
                      bool forms_lines) {
  writer->tally = tally;
  writer->range = range;
  writer->forms_lines = forms_lines;
  // With no tally, no narrowed range and lines to be formed there is nothing to watch:
  // WritePhraseLine skips WatchLine and both line counters stay 0.
  writer->watching = tally != nullptr || !RangeIsEverything(range) || !forms_lines;
}

// Tallies the block of key_slot and counts its line; true when the line is
// to be formed.
static bool WatchLine(PhraseWriter* writer, const uint8_t* key_slot) {
  uint32_t count = PrintedCount(DecodeLittleEndian<uint32_t>(key_slot + kKeyCountField));
  uint32_t files = writer->files ? KeyFiles(key_slot) : 1;
  if (writer->tally != nullptr) TallyBlock(writer->tally, count, files, key_slot);
  if (!KeyInRange(writer->range, count, files)) {
    writer->lines_left_out++;
    return false;
  }
  writer->lines_kept++;
  return writer->forms_lines;
}

void FormatCountField(char* field, uint32_t count) {
  if (count < 10) {  // most blocks occur once or a few times
    memcpy(field, "0,000,00", kCountFieldLength - 1);
    field[kCountFieldLength - 1] = static_cast<char>('0' + count);
    return;
  }
  // Seven digits are taken from the right, leading zeros included: 1234 gives 0001234, then
  // 0,001,234.
  char digits[7];
  for (int i = 6; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + count % 10);
    count /= 10;
  }
  field[0] = digits[0];
  field[1] = ',';
  memcpy(field + 2, digits + 1, 3);
  field[5] = ',';
  memcpy(field + 6, digits + 4, 3);
}

void WritePhraseLine(PhraseWriter* writer, const uint8_t* key_slot) {
  if (writer->watching && !WatchLine(writer, key_slot)) return;
  if (writer->used + kFilesLineLength > kWriterBufferSize) FlushPhraseLines(writer);
  char* line = writer->buffer + writer->used;
  if (writer->counted) {
    uint32_t stored = DecodeLittleEndian<uint32_t>(key_slot + kKeyCountField);
    FormatCountField(line, PrintedCount(stored));
    line[kCountFieldLength] = '\t';
    line += kCountFieldLength + 1;
    if (writer->files) {
      FormatCountField(line, KeyFiles(key_slot));
      line[kCountFieldLength] = '\t';
      line += kCountFieldLength + 1;
    }
  }
  memcpy(line, key_slot, kPhraseLength);
  line[kPhraseLength] = '\r';
  line[kPhraseLength + 1] = '\n';
  writer->used += PhraseLineLength(LineFormOf(writer->counted, writer->files));
}

// Writes all of bytes, at offset or in order; false with errno on failure.
static bool WriteAll(const PhraseWriter* writer, const char* bytes, size_t length, uint64_t offset) {
  while (length > 0) {
    // Cleared so that a return of 0 without an error can be told apart and given ENOSPC.
    errno = 0;
    ssize_t put = writer->positioned
                      ? pwrite(writer->descriptor, bytes, length, static_cast<off_t>(offset))
                      : write(writer->descriptor, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0 && errno == 0) errno = ENOSPC;
      return false;
    }
    bytes += put;
    length -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

bool FlushPhraseLines(PhraseWriter* writer) {
  if (!IsOk(writer->failure)) {
    writer->used = 0;
    return false;
  }
  if (writer->used == 0) return true;
  bool written;
  if (writer->write_lock != nullptr && writer->positioned) {
    // Each pass writes its own range: only the cut back waits for them.
    std::shared_lock<std::shared_timed_mutex> hold(*writer->write_lock);
    written = WriteAll(writer, writer->buffer, writer->used, writer->offset);
  } else if (writer->write_lock != nullptr) {
    // Writes in order share one file position, so they hold the lock exclusively and a piece
    // written in several steps stays whole.
    std::lock_guard<std::shared_timed_mutex> hold(*writer->write_lock);
    written = WriteAll(writer, writer->buffer, writer->used, writer->offset);
  } else {
    written = WriteAll(writer, writer->buffer, writer->used, writer->offset);
  }
  if (!written) {
    writer->failure = MakeStatus(kStatusCannotWrite, writer->name, errno, "write failed");
  }
  writer->offset += writer->used;
  writer->used = 0;
  return written;
}
