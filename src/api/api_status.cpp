// The library's statuses: codes, their names and messages; see
// api_status.h.
#include "api/api_status.h"

#include <cstring>
#include <new>

// Turns result codes into status objects that own their text, and answers questions about them.
// NewStatus builds each one, taking its wording from kCodeNames by the code's value; StatusOf
// reaches it by casting an engine code, which the compile-time checks make valid. A null status
// stands for success, so the accessors take null and answer as for QF_OK. DecodePhrase stands
// apart from statuses and packs hex text into block bytes.
struct CodeName {
  const char* name;
  const char* says;  // what failed, in the message
};

// By qf_code.
static const CodeName kCodeNames[] = {
    {"ok", "done"},
    {"cannot-open", "cannot be opened"},
    {"cannot-read", "cannot be read"},
    {"cannot-write", "cannot be written"},
    {"file-changed", "changed during the count"},
    {"allocation-denied", "needed memory allocation denied"},
    {"arena-full", "storage arena full; use a larger BufferSize, or auto"},
    {"arena-exhausted", "storage arena cannot grow further"},
    {"search-stack-full", "tree deeper than the search stack"},
    {"shaking-stack-full", "tree deeper than the shaking stack"},
    {"swap-cannot-create", "swap file cannot be created"},
    {"swap-in-use", "swap file in use by another count"},
    {"swap-cannot-read", "swap file cannot be read"},
    {"swap-cannot-write", "swap file cannot be written"},
    {"swap-cannot-map", "swap file cannot be mapped"},
    {"cancelled", "cancelled"},
    {"input-is-out-file", "is OutFile itself"},
    {"cannot-create", "cannot be created"},
    {"out-file-in-use", "OutFile in use by another count"},
    {"out-file-not-a-file", "OutFile is a FIFO or socket, not a file"},
    {"result-cannot-write", "result file cannot be written"},
    {"bad-argument", "bad argument"},
    {"bad-line", "not a line of a counted OutFile"},
};
constexpr size_t kCodeCount = sizeof kCodeNames / sizeof kCodeNames[0];
// Checks the number of rows only, so their order must be kept in step with qf_code by hand. A code
// added after QF_BAD_LINE must take its place in this check.
static_assert(kCodeCount == static_cast<size_t>(QF_BAD_LINE) + 1, "a name for every code");

// StatusOf hands an engine code on as the library's code of the same value:
// every engine outcome, in the engine's order, and the library's own codes
// after them.
struct SameCode {
  qf_code library;
  StatusCode engine;
};
constexpr SameCode kSameCodes[] = {
    {QF_OK, kStatusOk},
    {QF_CANNOT_OPEN, kStatusCannotOpen},
    {QF_CANNOT_READ, kStatusCannotRead},
    {QF_CANNOT_WRITE, kStatusCannotWrite},
    {QF_FILE_CHANGED, kStatusFileChanged},
    {QF_ALLOCATION_DENIED, kStatusAllocationDenied},
    {QF_ARENA_FULL, kStatusArenaFull},
    {QF_ARENA_EXHAUSTED, kStatusArenaExhausted},
    {QF_SEARCH_STACK_FULL, kStatusSearchStackFull},
    {QF_SHAKING_STACK_FULL, kStatusShakingStackFull},
    {QF_SWAP_CANNOT_CREATE, kStatusSwapCannotCreate},
    {QF_SWAP_IN_USE, kStatusSwapInUse},
    {QF_SWAP_CANNOT_READ, kStatusSwapCannotRead},
    {QF_SWAP_CANNOT_WRITE, kStatusSwapCannotWrite},
    {QF_SWAP_CANNOT_MAP, kStatusSwapCannotMap},
    {QF_CANCELLED, kStatusCancelled},
    {QF_INPUT_IS_OUT_FILE, kStatusInputIsOutFile},
    {QF_CANNOT_CREATE, kStatusCannotCreate},
    {QF_OUT_FILE_IN_USE, kStatusOutFileInUse},
    {QF_OUT_FILE_NOT_A_FILE, kStatusOutFileNotAFile},
    {QF_RESULT_CANNOT_WRITE, kStatusResultCannotWrite},
};
constexpr bool CodesAgree() {
  for (const SameCode& same : kSameCodes) {
    if (static_cast<int>(same.library) != static_cast<int>(same.engine)) return false;
  }
  // The 21 pairs above require both constants to be 21, so the library's own codes start right
  // where the engine's end. An engine code added without its pair stops the build here.
  return sizeof kSameCodes / sizeof kSameCodes[0] == static_cast<size_t>(kFirstCallerStatusCode) &&
         static_cast<int>(QF_BAD_ARGUMENT) == static_cast<int>(kFirstCallerStatusCode);
}
static_assert(CodesAgree(), "the library's codes are the engine's, in its order, and then its own");

// Builds the message as file, wording, detail, then system error, leaving out the parts not given.
// QF_CANNOT_OPEN for a.txt with ENOENT reads "a.txt: cannot be opened: No such file or directory".
// The texts are copied, and the caller frees the result with qf_status_free.
qf_status* NewStatus(qf_code code, const char* file, int error, const char* detail) {
  qf_status* status = new (std::nothrow) qf_status;
  if (status == nullptr) return nullptr;
  status->code = code;
  status->error = error;
  // Kept apart from the string, so that qf_status_file can tell no file from an empty name.
  status->has_file = file != nullptr;
  if (file != nullptr) status->file = file;
  if (file != nullptr) status->message = std::string(file) + ": ";
  // The code is used as an index as it stands, so it must have a row in kCodeNames.
  status->message += kCodeNames[code].says;
  if (detail != nullptr) status->message += std::string(" (") + detail + ")";
  if (error != 0) status->message += std::string(": ") + strerror(error);
  return status;
}

qf_status* StatusOf(const Status& status) {
  if (IsOk(status)) return nullptr;
  return NewStatus(static_cast<qf_code>(status.code), status.name, status.error, status.detail);
}

const char* qf_code_name(qf_code code) {
  // A negative code becomes a huge index here, so the one comparison below refuses values off
  // either end.
  size_t index = static_cast<size_t>(code);
  return index < kCodeCount ? kCodeNames[index].name : "unknown";
}

qf_code qf_status_code(const qf_status* status) { return status != nullptr ? status->code : QF_OK; }
// The text belongs to the status and lasts until qf_status_free.
const char* qf_status_file(const qf_status* status) {
  return status != nullptr && status->has_file ? status->file.c_str() : nullptr;
}
int qf_status_errno(const qf_status* status) { return status != nullptr ? status->error : 0; }
const char* qf_status_message(const qf_status* status) {
  return status != nullptr ? status->message.c_str() : kCodeNames[QF_OK].says;
}
void qf_status_free(qf_status* status) { delete status; }

// The value of an upper-case hex digit (the reader has checked it is one).
static uint8_t HexValue(char digit) {
  constexpr uint8_t kTen = 10;
  // Relies on ASCII digits sorting before the letters: '7' gives 7, and 'B' gives 1 + 10 = 11.
  return digit <= '9' ? static_cast<uint8_t>(digit - '0') : static_cast<uint8_t>(digit - 'A' + kTen);
}

// The block whose phrase (2 * QF_BLOCK_LENGTH hex characters) is at phrase.
void DecodePhrase(const char* phrase, uint8_t block[QF_BLOCK_LENGTH]) {
  constexpr int kNibbleBits = 4;
  for (size_t at = 0; at < QF_BLOCK_LENGTH; at++) {
    // The first character is the high half of the byte: "3F" gives 3 << 4 | 15 = 63.
    block[at] = static_cast<uint8_t>(HexValue(phrase[2 * at]) << kNibbleBits | HexValue(phrase[2 * at + 1]));
  }
}
