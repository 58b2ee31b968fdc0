// The phrase lines of OutFile: the occurrence count as 9 characters, a TAB
// and the phrase in the counted form, the phrase alone in the digitless
// form, each ended by CR LF. Lines are gathered in one large buffer and
// written in big pieces; every write is checked.
#ifndef QUILLFINCH_OUTPUT_PHRASE_WRITER_H
#define QUILLFINCH_OUTPUT_PHRASE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kCountFieldLength = 9;      // "d,ddd,ddd"
constexpr size_t kCountedLineLength = 108;   // count, TAB, phrase, CR LF
constexpr size_t kDigitlessLineLength = 98;  // phrase, CR LF

struct PhraseWriter {
  FILE* file;
  const char* name;
  bool counted;
  size_t used;  // bytes gathered in the buffer
};

// Opens OutFile for appending; a file that cannot be opened ends the run.
void OpenPhraseWriter(PhraseWriter* writer, const char* name, bool counted);

// Appends the line of one key slot: its phrase and, in the counted form, its
// printed count (stored count + 1, capped at 9,999,999).
void WritePhraseLine(PhraseWriter* writer, const uint8_t* key_slot);

// Hands the gathered lines to the file.
void FlushPhraseLines(PhraseWriter* writer);

// Flushes and closes OutFile; a failed write or close ends the run.
void ClosePhraseWriter(PhraseWriter* writer);

// The 9-character count field: the last 9 characters of the zero-padded
// grouped form of count (at most 9,999,999).
void FormatCountField(char* field, uint32_t count);

#endif
