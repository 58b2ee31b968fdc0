// Page runs from mmap, grown with mremap; see page_memory.h.
#include "common/page_memory.h"

#include <unistd.h>

static void AskHugePages(void* pages, size_t length) {
#ifdef MADV_HUGEPAGE
  // Only a hint: a system without huge pages refuses it, and the run
  // works with plain pages.
  madvise(pages, length, MADV_HUGEPAGE);
#else
  (void)pages;
  (void)length;
#endif
}

size_t PageLength(size_t length) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

void* MapPages(size_t length) {
  void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  AskHugePages(pages, length);
  return pages;
}

void* RemapPages(void* pages, size_t old_length, size_t new_length) {
  void* grown = mremap(pages, old_length, new_length, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return nullptr;
  AskHugePages(grown, new_length);
  return grown;
}

void UnmapPages(void* pages, size_t length) {
  if (pages != nullptr) munmap(pages, length);
}
