/*
 * Splits the input list into names, opens each input with the identity fstat gives for it, and
 * uses that identity to tell files apart. Callers feed the list byte by byte to the parser, open
 * each name it completes, then check the identity against the ledger and take an ordinal for it.
 * The ledger has its own lock; the parser and the ordinals have none, so each needs a single user
 * at a time.
 */
#include "extract/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "extract/block_window.h"

// The bytes of the list read at a time when it is searched.
constexpr size_t kListScanBlock = 65536;

void ResetListParser(ListParser* parser) {
  parser->name[0] = '\0';
  parser->name_length = 0;
}

// True only at the newline that ends a usable name, which stays in parser->name until the next
// byte is fed. Empty and overlong lines are skipped, and text after the last newline gives no
// name.
bool FeedListByte(ListParser* parser, uint8_t byte) {
  if (byte == '\r') return false;
  if (byte == '\n') {
    uint32_t length = parser->name_length;
    parser->name_length = 0;
    if (length == 0 || length > kMaxNameLength) return false;
    parser->name[length] = '\0';
    return true;
  }
  // The length goes on counting past the limit while the bytes are dropped, so the newline can
  // reject the line instead of passing a shortened name.
  if (parser->name_length < kMaxNameLength) parser->name[parser->name_length] = static_cast<char>(byte);
  parser->name_length++;
  return false;
}

// Why a file of this kind cannot be read as an input, or null when it can.
static const char* UnreadableKind(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return nullptr;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISBLK(mode)) return "is a block device";
  return "is not a regular file";
}

Status OpenInputFile(const char* name, InputFile* file) {
  file->descriptor = -1;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before its kind could be
  // checked.
  int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return MakeStatus(kStatusCannotOpen, name, errno, nullptr);
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    // close may overwrite errno, so it is kept first.
    int error = errno;
    close(descriptor);
    return MakeStatus(kStatusCannotOpen, name, error, nullptr);
  }
  const char* unreadable = UnreadableKind(status.st_mode);
  if (unreadable != nullptr) {
    close(descriptor);
    return MakeStatus(kStatusCannotOpen, name, 0, unreadable);
  }
  file->descriptor = descriptor;
  file->regular = S_ISREG(status.st_mode);
  // A character device reports no size and is read as the empty file it
  // measures; reading it could wait for ever (a terminal) or never end.
  file->size = file->regular ? static_cast<uint64_t>(status.st_size) : 0;
  file->identity.device = static_cast<uint64_t>(status.st_dev);
  file->identity.inode = static_cast<uint64_t>(status.st_ino);
  file->identity.size = file->size;
  file->identity.modified_seconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  file->identity.modified_nanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
  return OkStatus();
}

void CloseInputFile(InputFile* file) {
  if (file->descriptor >= 0) close(file->descriptor);
  // Makes a second close harmless: FeedPassWave and ClosePassWave both close the list.
  file->descriptor = -1;
}

// Size and times are left out because they change while the file is being written.
bool IsWrittenFile(const WrittenFile& written, const FileIdentity& identity) {
  return written.known && written.device == identity.device && written.inode == identity.inode;
}

// Leaves listed empty when nothing matches or the list cannot be read; otherwise it holds the
// first matching name as the list spells it.
void FindWrittenFileInList(const char* list_name, const WrittenFile& written, std::string* listed) {
  listed->clear();
  if (!written.known) return;
  int descriptor = open(list_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    return;
  }
  ListParser parser;
  ResetListParser(&parser);
  uint8_t block[kListScanBlock];
  for (;;) {
    ssize_t got = read(descriptor, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      if (!FeedListByte(&parser, block[i])) continue;
      struct stat named;
      // stat follows symbolic links, so a different path to the written file matches too.
      if (stat(parser.name, &named) == 0 && written.device == static_cast<uint64_t>(named.st_dev) &&
          written.inode == static_cast<uint64_t>(named.st_ino)) {
        *listed = parser.name;
        close(descriptor);
        return;
      }
    }
  }
  close(descriptor);
}

static bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

// The first check of a name records its identity, and later ones must match it in full, across all
// users of the ledger.
Status CheckFileIdentity(FileLedger* ledger, const char* name, const FileIdentity& identity) {
  if (ledger == nullptr) return OkStatus();
  std::string key(name);
  std::lock_guard<std::mutex> hold(ledger->lock);
  auto found = ledger->files.find(key);
  if (found == ledger->files.end()) {
    ledger->files.emplace(std::move(key), identity);
    return OkStatus();
  }
  if (!SameIdentity(found->second, identity)) return MakeStatus(kStatusFileChanged, name, 0, nullptr);
  return OkStatus();
}

void ResetFileOrdinals(FileOrdinals* ordinals) {
  ordinals->met.clear();
  ordinals->listings = 0;
}

uint32_t TakeFileOrdinal(FileOrdinals* ordinals, const FileIdentity& identity) {
  // Repeats use up a number too: listings A, B, A, C get 1, 2, 0, 4.
  ordinals->listings++;
  bool first = ordinals->met.emplace(identity.device, identity.inode).second;
  return first ? ordinals->listings : kRepeatedListing;
}
