/* Quillfinch, the library: every distinct 48-byte block of a group of
 * files, and how often each occurs.
 *
 * A count reads the files that a list file names (one name a line) and
 * writes OutFile: one line per distinct block, the blocks of hash pass 1
 * first, each pass's in the order of its trees, exactly as the quillfinch
 * tool writes them. It works in 32 hash passes, so that one pass's share of
 * the blocks is all it ever holds, in memory or in a swap file
 * ("Quillfinch_64bit.swp", made in the working directory of the call, or
 * in the folder qf_count_set_swap_folder names, and left there as the tool
 * leaves it). The tool's console and its log
 * (Quillfinch.LOG) are the tool's own: a count through the library prints
 * nothing and writes no log.
 *
 * Everything is reached through opaque handles, each made by a _create
 * (or _open) call and given back by its _free call; the library holds no
 * state outside them, so counts may run side by side on different threads
 * (not in the same working directory in swap mode: they would share the
 * swap file, and the second is refused).
 *
 * A call that can fail returns a qf_status (NULL on success), which the
 * caller frees; a status owns all its text.
 *
 * Typical use:
 *
 *   qf_count* count = qf_count_create("files.lst", "blocks.txt");
 *   qf_count_set(count, QF_TREE_METHOD, 'Y');
 *   qf_count_set(count, QF_THREADS, 0);
 *   qf_status* status = qf_count_run(count);
 *   if (status != NULL) { fprintf(stderr, "%s\n", qf_status_message(status)); qf_status_free(status); }
 *   else printf("%llu distinct\n", (unsigned long long)qf_count_figure(count, QF_DISTINCT));
 *   qf_count_free(count);
 */
#ifndef QUILLFINCH_QUILLFINCH_H
#define QUILLFINCH_QUILLFINCH_H

#include <stddef.h>
#include <stdint.h>

#if defined(QUILLFINCH_BUILDING_LIBRARY)
#define QF_API __attribute__((visibility("default")))
#else
#define QF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed facts of the count. */
enum {
  QF_BLOCK_LENGTH = 48, /* bytes of a block */
  QF_PASS_COUNT = 32    /* hash passes of a count */
};

/* The library's version, "MAJOR.MINOR.PATCH": the tool's. */
QF_API const char* qf_version(void);

/* ---- Statuses ---------------------------------------------------------- */

typedef enum qf_code {
  QF_OK = 0,
  QF_CANNOT_OPEN,           /* an input or the list file cannot be opened */
  QF_CANNOT_READ,           /* an open input or the list cannot be read */
  QF_CANNOT_WRITE,          /* OutFile cannot be written */
  QF_FILE_CHANGED,          /* an input or the list changed during the count */
  QF_ALLOCATION_DENIED,     /* the hash table or the memory arena */
  QF_ARENA_FULL,            /* no room for another LEAF: a larger BufferSize, or auto */
  QF_ARENA_EXHAUSTED,       /* a self-sizing arena could not grow further */
  QF_SEARCH_STACK_FULL,     /* a tree deeper than the tree stack */
  QF_SHAKING_STACK_FULL,
  QF_SWAP_CANNOT_CREATE,    /* the swap file cannot be created */
  QF_SWAP_IN_USE,           /* another count holds the swap file */
  QF_SWAP_CANNOT_READ,
  QF_SWAP_CANNOT_WRITE,
  QF_SWAP_CANNOT_MAP,
  QF_CANCELLED,
  QF_INPUT_IS_OUT_FILE,     /* an input or the list is OutFile itself */
  QF_CANNOT_CREATE,         /* OutFile cannot be created or opened */
  QF_OUT_FILE_IN_USE,       /* another count holds OutFile */
  QF_OUT_FILE_NOT_A_FILE,   /* OutFile is a FIFO or a socket */
  QF_RESULT_CANNOT_WRITE,   /* a result file cannot be written */
  QF_BAD_ARGUMENT,          /* a parameter or value the call does not take */
  QF_BAD_LINE               /* an OutFile line that is not of the file's form */
} qf_code;

/* The code's name, such as "arena-full"; "unknown" for a value outside
 * the enumeration. */
QF_API const char* qf_code_name(qf_code code);

typedef struct qf_status qf_status;

QF_API qf_code qf_status_code(const qf_status* status);
/* The file the status names, or NULL. */
QF_API const char* qf_status_file(const qf_status* status);
/* The errno of the failed system call, or 0. */
QF_API int qf_status_errno(const qf_status* status);
/* One line of plain text: what failed, the file and the reason. */
QF_API const char* qf_status_message(const qf_status* status);
QF_API void qf_status_free(qf_status* status);

/* ---- A count ------------------------------------------------------------ */

typedef struct qf_count qf_count;

/* A count of the files in_file lists, into out_file; both names are
 * copied. NULL without memory. */
QF_API qf_count* qf_count_create(const char* in_file, const char* out_file);
QF_API void qf_count_free(qf_count* count);

typedef enum qf_param {
  QF_TREE_METHOD,    /* 'Y' (default): in memory, with counts; 'y' without;
                        'Z', 'z': in the swap file */
  QF_BUFFER_SIZE_KB, /* the storage arena's size in KB (at least 1023), or
                        QF_BUFFER_SIZE_AUTO (default): it grows as needed */
  QF_THREADS,        /* passes at once; 0: one per online core; default 1 */
  QF_PASSES,         /* bit p: pass p + 1 runs; default all (0xFFFFFFFF) */
  QF_MIN_COUNT,      /* OutFile keeps only the blocks seen at least this often */
  QF_MAX_COUNT,      /* ... and at most this often */
  QF_TOP,            /* the most frequent blocks the answers keep; default 10 */
  QF_FILES_PER_BLOCK, /* 1: the files that hold each block are counted too, and
                        OutFile's lines have the files form (count TAB files TAB
                        hex CR LF); needs TreeMethod 'Y' or 'Z'. Default 0 */
  QF_MIN_FILES,      /* ... and held by at least this many files (1 to 9999999;
                        more than 1 needs QF_FILES_PER_BLOCK) */
  QF_TOP_BY          /* what the top blocks are ranked by: QF_TOP_BY_COUNT
                        (default), or QF_TOP_BY_FILES (more files first, then
                        the higher count; needs QF_FILES_PER_BLOCK) */
} qf_param;

enum { QF_BUFFER_SIZE_AUTO = 0 };
enum { QF_TOP_BY_COUNT = 0, QF_TOP_BY_FILES = 1 };

/* Sets a parameter before qf_count_run; QF_BAD_ARGUMENT for a value out of
 * range. */
QF_API qf_status* qf_count_set(qf_count* count, qf_param param, int64_t value);

/* The folder the swap file of a swap-mode count goes into (it must exist);
 * NULL or "" for the working directory of the call. The name is copied. */
QF_API qf_status* qf_count_set_swap_folder(qf_count* count, const char* folder);

typedef enum qf_event_kind {
  QF_EVENT_PASS_STARTED,    /* pass (1 to 32) starts, or starts again */
  QF_EVENT_INPUT_READ,      /* value: input bytes the pass just read */
  QF_EVENT_PASS_FORGOTTEN,  /* the pass gave its memory back; it runs again */
  QF_EVENT_PASS_COMMITTED   /* the pass's lines are in OutFile; value: its distinct blocks */
} qf_event_kind;

typedef struct qf_event {
  qf_event_kind kind;
  uint32_t pass;   /* 1 to 32 */
  uint64_t value;
} qf_event;

/* Called from the count's threads, for one pass at a time; a pass's events
 * come in order, those of passes at once may interleave. */
typedef void (*qf_event_fn)(void* context, const qf_event* event);

QF_API void qf_count_set_events(qf_count* count, qf_event_fn on_event, void* context);

/* Runs the count: takes OutFile (and the swap file), empties OutFile, runs
 * the passes and closes OutFile. On a failure OutFile holds the passes
 * before the one that failed, whole. Once per count; settings that do not
 * go together (QF_FILES_PER_BLOCK with TreeMethod 'y' or 'z', QF_MIN_FILES
 * above 1 or QF_TOP_BY_FILES without QF_FILES_PER_BLOCK) are refused with
 * QF_BAD_ARGUMENT before anything is touched, and may then be set again. */
QF_API qf_status* qf_count_run(qf_count* count);

/* The answers of a count that ran to its end. */
typedef enum qf_figure {
  QF_FILES,          /* input files read */
  QF_BYTES,          /* their bytes */
  QF_WINDOWS,        /* blocks read (one ends at every byte from the 48th of a file on) */
  QF_DISTINCT,       /* distinct blocks */
  QF_SINGLETONS,     /* distinct blocks seen once */
  QF_SATURATED,      /* distinct blocks at the count limit, 9,999,999 */
  QF_LINES_WRITTEN,  /* lines in OutFile */
  QF_LINES_FILTERED  /* lines left out by QF_MIN_COUNT, QF_MAX_COUNT and QF_MIN_FILES */
} qf_figure;

QF_API uint64_t qf_count_figure(const qf_count* count, qf_figure figure);

/* The count histogram: rows of (count, distinct blocks with that count),
 * ascending by count. */
QF_API size_t qf_count_histogram_rows(const qf_count* count);
QF_API void qf_count_histogram_row(const qf_count* count, size_t row, uint32_t* occurrences,
                                   uint64_t* blocks);

/* The most frequent blocks, best first (ties: the lower bytes first); with
 * QF_TOP_BY_FILES, those held by the most files. */
QF_API size_t qf_count_top_blocks(const qf_count* count);
QF_API void qf_count_top_block(const qf_count* count, size_t rank, uint32_t* occurrences,
                               uint8_t block[QF_BLOCK_LENGTH]);
/* The files that hold the top block of that rank: 1 without
 * QF_FILES_PER_BLOCK, 0 for a rank past the last. */
QF_API uint32_t qf_count_top_block_files(const qf_count* count, size_t rank);

/* The files histogram of a count with QF_FILES_PER_BLOCK: rows of (files,
 * distinct blocks held by that many input files), ascending by files; no
 * rows without it. */
QF_API size_t qf_count_files_histogram_rows(const qf_count* count);
QF_API void qf_count_files_histogram_row(const qf_count* count, size_t row, uint32_t* files,
                                         uint64_t* blocks);

/* ---- Reading an OutFile -------------------------------------------------- */

typedef struct qf_reader qf_reader;

/* Opens a counted OutFile (TreeMethod Y or Z) for reading line by line:
 * of the counted form, or of the files form of a count with
 * QF_FILES_PER_BLOCK, told from the first line. */
QF_API qf_status* qf_reader_open(const char* path, qf_reader** reader);
/* The next line: 1 with its count and block, 0 at the end of the file, -1
 * when the line is not of the file's form or the file ends inside one
 * (*fault, QF_BAD_LINE, then names the line), or cannot be read. */
QF_API int qf_reader_next(qf_reader* reader, uint32_t* occurrences,
                          uint8_t block[QF_BLOCK_LENGTH], qf_status** fault);
/* The same, with the files that hold the block: the files field of the
 * files form, 1 for the counted form. */
QF_API int qf_reader_next_files(qf_reader* reader, uint32_t* occurrences, uint32_t* files,
                                uint8_t block[QF_BLOCK_LENGTH], qf_status** fault);
/* 1 when the file's lines have the files form, 0 when they have the
 * counted form or no line has been asked for yet (the form is told by the
 * first call of qf_reader_next or qf_reader_next_files). */
QF_API int qf_reader_counts_files(const qf_reader* reader);
QF_API void qf_reader_free(qf_reader* reader);

#ifdef __cplusplus
}
#endif

#endif
