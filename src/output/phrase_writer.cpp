#include "output/phrase_writer.h"

#include <cerrno>
#include <cstring>

#include "extract/block_window.h"
#include "run/run_failure.h"
#include "store/leaf_store.h"

constexpr size_t kWriterBufferSize = size_t(1) << 20;
static char line_buffer[kWriterBufferSize];

[[noreturn]] static void FailWrite(const PhraseWriter* writer) {
  FailCannotWrite(writer->name, SystemReason("write failed"));
}

void OpenPhraseWriter(PhraseWriter* writer, const char* name, bool counted) {
  writer->file = fopen(name, "ab+");
  if (writer->file == nullptr) FailRun(kExitFailure, "Quillfinch: Can't create file %s \n", name);
  writer->name = name;
  writer->counted = counted;
  writer->used = 0;
}

void FormatCountField(char* field, uint32_t count) {
  if (count < 10) {  // most blocks occur once or a few times
    memcpy(field, "0,000,00", kCountFieldLength - 1);
    field[kCountFieldLength - 1] = static_cast<char>('0' + count);
    return;
  }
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
  if (writer->used + kCountedLineLength > kWriterBufferSize) FlushPhraseLines(writer);
  char* line = line_buffer + writer->used;
  if (writer->counted) {
    uint32_t stored = DecodeLittleEndian<uint32_t>(key_slot + kKeyCountField);
    FormatCountField(line, stored < kCountLimit ? stored + 1 : stored);
    line[kCountFieldLength] = '\t';
    line += kCountFieldLength + 1;
  }
  memcpy(line, key_slot, kPhraseLength);
  line[kPhraseLength] = '\r';
  line[kPhraseLength + 1] = '\n';
  writer->used += writer->counted ? kCountedLineLength : kDigitlessLineLength;
}

void FlushPhraseLines(PhraseWriter* writer) {
  if (writer->used == 0) return;
  errno = 0;
  if (fwrite(line_buffer, 1, writer->used, writer->file) != writer->used) FailWrite(writer);
  writer->used = 0;
}

void ClosePhraseWriter(PhraseWriter* writer) {
  FlushPhraseLines(writer);
  errno = 0;
  if (fflush(writer->file) != 0 || ferror(writer->file)) FailWrite(writer);
  FILE* file = writer->file;
  writer->file = nullptr;
  if (fclose(file) != 0) FailWrite(writer);
}
