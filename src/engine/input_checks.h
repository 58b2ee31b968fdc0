// The reads and checks that every reading of the input makes, whether one
// pass reads it alone (pass_reader.cpp) or a wave of passes reads it once
// for all of them (wave_reader.cpp): both must meet the same files with the
// same outcome, so both go through these.
#ifndef QUILLFINCH_ENGINE_INPUT_CHECKS_H
#define QUILLFINCH_ENGINE_INPUT_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "common/report_sink.h"
#include "common/status.h"
#include "engine/pass_state.h"
#include "extract/input_files.h"

// Reads exactly length bytes of the file (measured at measured bytes) into
// buffer. A file that ends before is one that changed during the run, or
// one that holds fewer bytes than it says.
Status ReadExactly(int descriptor, const char* name, uint64_t measured, uint8_t* buffer,
                   size_t length);

// A file whose measured bytes have all been read must be at its end, and
// still be the file measured at its opening.
Status CheckAtEnd(const InputFile* file, const char* name);

// An input that is OutFile (out) would be read while the passes write it.
Status CheckNotOutFile(const WrittenFile& out, const char* name, const FileIdentity& identity);

// The pass's reading progress event: done 64ths of the file read; the
// closing form ends a file.
void ReportReadingProgress(const PassState* state, const ReportSink* sink, uint64_t done,
                           bool closing);

// The start of a pass's reading: its figures zeroed, its start timed.
void StartPassReading(PassState* state);

// The end of a pass's reading with status: its list closed, its end timed
// and, after a reading that went well, the lines of its count range
// counted. Returns status.
Status EndPassReading(PassState* state, Status status);

#endif
