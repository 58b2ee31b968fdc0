// How fast threads write one large file, each its own range, by the ways
// a run could write OutFile: positioned writes under one lock, positioned
// writes side by side, positioned writes side by side into ranges reserved
// first (fallocate), and copies into a shared mapping of the reserved
// file. Writes 3.4 GB (an OutFile of 64 MB of text) in 1 MB pieces.
//
// Usage: quillfinch_write_paths THREADS FILE
// Prints one line per way with its wall time; FILE is removed after each.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

constexpr size_t kPiece = size_t(1) << 20;
constexpr size_t kTotal = size_t(3400) * kPiece;

enum Way { kLocked, kSideBySide, kReserved, kMapped, kWays };
static const char* const kWayNames[kWays] = {"positioned, one lock", "positioned, side by side",
                                              "positioned, reserved ranges", "shared mapping, reserved"};

static double TimeWay(Way way, unsigned threads, const char* name) {
  int descriptor = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (descriptor < 0) {
    perror(name);
    exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  size_t per_thread = kTotal / threads / kPiece * kPiece;
  char* map = nullptr;
  if (way == kReserved || way == kMapped) {
    if (fallocate(descriptor, 0, 0, static_cast<off_t>(per_thread * threads)) != 0) perror("fallocate");
  }
  if (way == kMapped) {
    void* mapped = mmap(nullptr, per_thread * threads, PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
      perror("mmap");
      exit(1);
    }
    map = static_cast<char*>(mapped);
  }
  std::mutex lock;
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; t++) {
    writers.emplace_back([&, t] {
      std::vector<char> piece(kPiece, static_cast<char>('a' + t % 26));
      for (size_t offset = t * per_thread; offset < (t + 1) * per_thread; offset += kPiece) {
        if (way == kMapped) {
          memcpy(map + offset, piece.data(), kPiece);
        } else if (way == kLocked) {
          std::lock_guard<std::mutex> hold(lock);
          if (pwrite(descriptor, piece.data(), kPiece, static_cast<off_t>(offset)) < 0) perror("pwrite");
        } else if (pwrite(descriptor, piece.data(), kPiece, static_cast<off_t>(offset)) < 0) {
          perror("pwrite");
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  if (map != nullptr) munmap(map, per_thread * threads);
  close(descriptor);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unlink(name);
  return seconds;
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: %s THREADS FILE\n", argv[0]);
    return 2;
  }
  unsigned threads = static_cast<unsigned>(atoi(argv[1]));
  for (int way = 0; way < kWays; way++) {
    sync();
    printf("%-30s %6.2f s\n", kWayNames[way], TimeWay(static_cast<Way>(way), threads, argv[2]));
    fflush(stdout);
  }
  return 0;
}
