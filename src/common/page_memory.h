// Large zeroed buffers straight from the system's pages, for the map's
// index and streams: a buffer grows by moving its pages rather than
// copying its bytes, and asks for huge pages, so that filling hundreds of
// megabytes takes one fault per huge page rather than one per page.
// Where huge pages are not to be had, the buffer works with plain ones.
#ifndef QUILLFINCH_COMMON_PAGE_MEMORY_H
#define QUILLFINCH_COMMON_PAGE_MEMORY_H

#include <sys/mman.h>

#include <cstddef>

// The length of a page run: length rounded up to the system's page.
size_t PageLength(size_t length);

// length zeroed bytes (a page run), or nullptr when they cannot be had.
void* MapPages(size_t length);
// The run of pages at pages (old_length long) made new_length long (both
// page runs), its bytes kept, the new ones zeroed; it may move. nullptr
// when it cannot grow: the old run is then as it was.
void* RemapPages(void* pages, size_t old_length, size_t new_length);
// Gives back a run of MapPages or RemapPages (nullptr: nothing).
void UnmapPages(void* pages, size_t length);

#endif
