// What the library's files share: the status a call returns, which owns
// all its text (the file it names and its message), made from a code or
// from an engine status; and the decoding of a phrase into its block.
#ifndef QUILLFINCH_API_API_STATUS_H
#define QUILLFINCH_API_API_STATUS_H

#include <string>

#include "common/status.h"
#include "quillfinch/quillfinch.h"

struct qf_status {
  qf_code code;
  int error;
  bool has_file;
  std::string file;
  std::string message;
};

// A status of code naming file (or null), with errno error (or 0) and a
// detail for the message (or null); null without memory.
qf_status* NewStatus(qf_code code, const char* file, int error, const char* detail);
// The library's status of an engine status; null for Ok.
qf_status* StatusOf(const Status& status);
// The block whose phrase (2 * QF_BLOCK_LENGTH upper-case hex characters,
// checked) is at phrase.
void DecodePhrase(const char* phrase, uint8_t block[QF_BLOCK_LENGTH]);

#endif
