#include "extract/input_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "extract/block_hash.h"
#include "extract/block_window.h"
#include "extract/progress_line.h"
#include "run/number_format.h"
#include "run/run_failure.h"
#include "store/tree_insert.h"

constexpr size_t kInputBlock = 131072;
constexpr size_t kCarriedBytes = BB - 1;  // a window's bytes before its last
constexpr size_t kListBlock = 65536;
// How far ahead of the phrase being stored its slot and root are fetched.
constexpr size_t kSlotLookahead = 16;
constexpr size_t kRootLookahead = 8;
constexpr size_t kChildLookahead = 4;

// The last BB - 1 bytes of the previous block, then the new block.
static uint8_t input_buffer[kCarriedBytes + kInputBlock];
static uint32_t window_slots[kHashBatch];
static uint32_t pass_windows[kHashBatch];  // windows of the running pass
static uint8_t phrase_record[kPhraseRecordSize];

void ResetListParser(ListParser* parser) {
  parser->name[0] = '\0';
  parser->name_length = 0;
}

bool FeedListByte(ListParser* parser, uint8_t byte) {
  if (byte == '\r') return false;
  if (byte == '\n') {
    uint32_t length = parser->name_length;
    parser->name_length = 0;
    if (length == 0 || length > kMaxNameLength) return false;
    parser->name[length] = '\0';
    return true;
  }
  if (parser->name_length < kMaxNameLength) parser->name[parser->name_length] = static_cast<char>(byte);
  parser->name_length++;
  return false;
}

void ReadFileList(FILE* list, const char* list_name, uint32_t list_length, const ReadingPass* pass) {
  static uint8_t list_block[kListBlock];
  ListParser parser;
  ResetListParser(&parser);
  ResetSpinner();
  uint32_t remaining = list_length;
  while (remaining > 0) {
    size_t wanted = remaining < kListBlock ? remaining : kListBlock;
    errno = 0;
    size_t got = fread(list_block, 1, wanted, list);
    if (got != wanted) {
      FailCannotRead(list_name, SystemReason("file is shorter than measured"));
    }
    for (size_t i = 0; i < got; i++) {
      if (FeedListByte(&parser, list_block[i])) ReadInputFile(parser.name, pass);
    }
    remaining -= static_cast<uint32_t>(got);
  }
  fclose(list);
}

// Fills buffer with exactly length bytes of the file, or ends the run.
static void ReadExactly(int descriptor, const char* name, uint8_t* buffer, size_t length) {
  while (length > 0) {
    errno = 0;
    ssize_t got = read(descriptor, buffer, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      FailCannotRead(name, got == 0 ? "file is shorter than measured" : SystemReason("read failed"));
    }
    buffer += got;
    length -= static_cast<size_t>(got);
  }
}

// Asks for the table slot, the root and the root's children of the phrases
// that are stored a few phrases after the j-th, so that each is at hand when
// its turn comes.
static void PrefetchAhead(const LeafStore* store, size_t j, size_t matches) {
  if (j + kSlotLookahead < matches) {
    __builtin_prefetch(&store->table[window_slots[pass_windows[j + kSlotLookahead]]]);
  }
  if (j + kRootLookahead < matches) PrefetchRoot(store, window_slots[pass_windows[j + kRootLookahead]]);
  if (j + kChildLookahead < matches) {
    PrefetchRootChildren(store, window_slots[pass_windows[j + kChildLookahead]]);
  }
}

// The windows of one hashed batch, as the progress lines see them: the
// phrase count before the batch and the file position of its first
// window's last byte.
struct WindowBatch {
  uint64_t first_count;
  uint64_t first_position;
  uint64_t file_size;
  uint64_t next_line;  // batch window at which the next periodic line is due
};

// Prints the periodic lines due at the windows before end, each with the
// phrase count and file position of the window that is about to be formed.
static void PrintDueLines(const ReadingPass* pass, WindowBatch* batch, uint64_t end) {
  for (; batch->next_line < end; batch->next_line += kProgressPeriod) {
    pass->stats->phrase_count = batch->first_count + batch->next_line;
    PrintPeriodicLine(pass->stats, pass->reading_start, batch->first_position + batch->next_line,
                      batch->file_size);
  }
}

// Windows window_base .. window_base + count - 1 of input_buffer: hashes them
// all, then, in window order, prints the periodic progress lines that fall
// among them and stores the phrases of the running pass. block_position is
// the file position of input_buffer[0].
static void FormPhrases(const ReadingPass* pass, size_t window_base, size_t count,
                        uint64_t block_position, uint64_t file_size) {
  PassStats* stats = pass->stats;
  LeafStore* store = pass->store;
  size_t matches = HashAndSelectWindows(input_buffer + window_base, count, pass->pass_index,
                                        window_slots, pass_windows);
  WindowBatch batch;
  batch.first_count = stats->phrase_count;
  batch.first_position = block_position + window_base + kCarriedBytes;
  batch.file_size = file_size;
  batch.next_line = (kProgressPeriod - batch.first_count % kProgressPeriod) % kProgressPeriod;
  for (size_t j = 0; j < matches; j++) {
    PrefetchAhead(store, j, matches);
    size_t k = pass_windows[j];
    PrintDueLines(pass, &batch, k + 1);
    stats->phrase_count = batch.first_count + k + 1;
    FormPhraseRecord(input_buffer + window_base + k, phrase_record);
    StorePhrase(store, phrase_record, window_slots[k], stats);
  }
  PrintDueLines(pass, &batch, count);
  stats->phrase_count = batch.first_count + count;
}

// Streams the file in blocks; each block's windows, those that end in it,
// are formed with the BB - 1 bytes carried over from the block before.
static void StreamFile(int descriptor, const char* name, uint64_t file_size, const ReadingPass* pass) {
  size_t carried = 0;
  uint64_t block_position = 0;  // file position of input_buffer[0]
  uint64_t remaining = file_size;
  while (remaining > 0) {
    size_t length = remaining < kInputBlock ? static_cast<size_t>(remaining) : kInputBlock;
    ReadExactly(descriptor, name, input_buffer + carried, length);
    remaining -= length;
    size_t held = carried + length;
    if (held > kCarriedBytes) {
      size_t windows = held - kCarriedBytes;
      for (size_t base = 0; base < windows; base += kHashBatch) {
        size_t count = windows - base < kHashBatch ? windows - base : kHashBatch;
        FormPhrases(pass, base, count, block_position, file_size);
      }
    }
    size_t keep = held < kCarriedBytes ? held : kCarriedBytes;
    memmove(input_buffer, input_buffer + held - keep, keep);
    block_position += held - keep;
    carried = keep;
  }
}

// Opened without waiting, so that a FIFO cannot block the run; only a
// regular file has a size to measure and can be read again in every pass, so
// a directory, FIFO or device counts as a file that cannot be opened.
// Returns the descriptor and the size, or -1.
static int OpenRegularDescriptor(const char* name, uint64_t* size) {
  int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    return -1;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return descriptor;
}

FILE* OpenRegularFile(const char* name) {
  uint64_t size;
  int descriptor = OpenRegularDescriptor(name, &size);
  if (descriptor < 0) return nullptr;
  FILE* file = fdopen(descriptor, "rb");
  if (file == nullptr) close(descriptor);
  return file;
}

void ReadInputFile(const char* name, const ReadingPass* pass) {
  uint64_t file_size;
  int descriptor = OpenRegularDescriptor(name, &file_size);
  if (descriptor < 0) FailCannotOpen(name);

  NumberBuffer number;
  printf("Size of Input TEXTual file: %s\n", FormatGrouped(number, file_size));
  pass->stats->byte_total += file_size;
  if (file_size > 0) StreamFile(descriptor, name, file_size, pass);
  PrintClosingLine(pass->stats, pass->reading_start);
  close(descriptor);
}
