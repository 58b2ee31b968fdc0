// The phrase lines of OutFile: the occurrence count as 9 characters, a TAB
// and the phrase in the counted form, the phrase alone in the digitless
// form, each ended by CR LF. A run that counts files per block writes the
// files form: the count, a TAB, the files as 9 characters formed as the
// count is, a TAB and the phrase. Lines are gathered in the caller's buffer and
// written in big pieces, each at its own place in OutFile: a pass knows
// where its lines start, so passes that run at once never meet. Every write
// is checked; the first failure is kept and later lines are dropped.
//
// A writer may also watch the lines go by: it tallies every block for the
// run's answers, keeps only the lines of a count range, and, for an OutFile
// that nobody reads (/dev/null), forms no lines at all.
#ifndef QUILLFINCH_OUTPUT_PHRASE_WRITER_H
#define QUILLFINCH_OUTPUT_PHRASE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "common/status.h"
#include "output/block_tally.h"

constexpr size_t kCountFieldLength = 9;      // "d,ddd,ddd"
constexpr size_t kCountedLineLength = 108;   // count, TAB, phrase, CR LF
constexpr size_t kDigitlessLineLength = 98;  // phrase, CR LF
constexpr size_t kFilesLineLength = kCountedLineLength + kCountFieldLength + 1;  // 118: count, TAB, files, TAB, phrase, CR LF
constexpr size_t kWriterBufferSize = size_t(1) << 20;

struct PhraseWriter {
  int descriptor;          // OutFile, open for writing
  const char* name;
  bool counted;
  bool files;              // the files form (the key slots are files records)
  bool positioned;         // written at offset (a file), or in order (a device)
  uint64_t offset;         // where the next piece goes
  char* buffer;            // kWriterBufferSize bytes
  size_t used;             // bytes gathered in the buffer
  std::shared_timed_mutex* write_lock;  // held around every write (shared at offsets), or null
  Status failure;
  // What the writer watches for; see WatchPhraseLines.
  bool watching;           // any of the three below
  BlockTally* tally;       // every block is tallied, or null
  CountRange range;        // lines kept
  bool forms_lines;        // false: lines are counted, never formed
  uint64_t lines_kept;     // lines in range (written, or counted only)
  uint64_t lines_left_out; // lines out of range
};

// The forms of OutFile's lines.
enum LineForm { kDigitlessLines, kCountedLines, kFilesLines };

inline LineForm LineFormOf(bool counted, bool files) {
  return files ? kFilesLines : counted ? kCountedLines : kDigitlessLines;
}

// Starts a writer on an open OutFile descriptor, at offset, for lines of
// the given form.
void OpenPhraseWriter(PhraseWriter* writer, int descriptor, const char* name, LineForm form,
                      bool positioned, uint64_t offset, char* buffer,
                      std::shared_timed_mutex* write_lock);

// Makes the writer tally every block into tally (or null), keep only the
// lines of range, and form lines only when forms_lines.
void WatchPhraseLines(PhraseWriter* writer, BlockTally* tally, const CountRange& range,
                      bool forms_lines);

constexpr size_t PhraseLineLength(LineForm form) {
  return form == kFilesLines     ? kFilesLineLength
         : form == kCountedLines ? kCountedLineLength
                                 : kDigitlessLineLength;
}

// Appends the line of one key slot: its phrase and, in the counted form, its
// printed count (stored count + 1, capped at 9,999,999); in the files form,
// its files after the count.
void WritePhraseLine(PhraseWriter* writer, const uint8_t* key_slot);

// Hands the gathered lines to the file; false once a write failed.
bool FlushPhraseLines(PhraseWriter* writer);

// The 9-character count field: the last 9 characters of the zero-padded
// grouped form of count (at most 9,999,999).
void FormatCountField(char* field, uint32_t count);

#endif
