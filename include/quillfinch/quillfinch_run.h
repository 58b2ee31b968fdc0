/* Quillfinch, the tool's own part of the library: a run of the passes as
 * one unit with every event it tells, the fixed numbers the tool prints and
 * checks, and the answers it writes besides OutFile. The quillfinch tool is
 * built on this header and on quillfinch.h alone.
 *
 * This part is NOT a stable ABI: its structs and calls change with the
 * tool, and libquillfinch.so does not export them. It is seen only with
 * QF_STATIC_LINKING_ONLY defined, by a program that links the library
 * statically (the build's quillfinch_static target defines it for its
 * users), as the tool does; neither this header nor that library is
 * installed.
 *
 * Every struct is plain data; every handle is opaque. A run tells its
 * caller what happens through a qf_run_sink, one event at a time, on the
 * run's threads: events of different passes may come at once from
 * different threads, those of one pass come in its order. Each event names
 * its pass by its place in the run's pass order; the data an event points
 * to lasts as long as the call that hands it over.
 *
 * Typical use:
 *
 *   qf_run* run = qf_run_create(&config);
 *   qf_run_open_files(run, 0); qf_run_empty_out_file(run);
 *   qf_run_outcome outcome = qf_run_execute(run, &sink);
 *   qf_run_close(run, &sink); qf_run_finish(run); qf_run_free(run);
 */
#ifndef QUILLFINCH_QUILLFINCH_RUN_H
#define QUILLFINCH_QUILLFINCH_RUN_H

#include "quillfinch/quillfinch.h"

#if defined(QF_STATIC_LINKING_ONLY)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The fixed numbers ---------------------------------------------------
 * Each is the engine's own constant, checked against it where the library
 * is built. */
enum {
  QF_SLOTS_PER_PASS = 524288,         /* hash slots (trees) of one pass */
  QF_COUNT_LIMIT = 9999999,           /* the most occurrences a block is counted */
  QF_MIN_BUFFER_SIZE_KB = 1023,       /* the least BufferSize; also a run's default */
  QF_MAX_BUFFER_SIZE_KB = 2147483647, /* the most BufferSize a command line takes */
  QF_MAX_TOP_BLOCKS = 1000000         /* the most top blocks a run may keep */
};
/* Slots (trees) of the hash table, and its bytes. */
#define QF_HASH_TABLE_SLOTS UINT64_C(16777216)
#define QF_HASH_TABLE_BYTES UINT64_C(134217728)
/* The swap file a swap-mode run makes in its folder. */
#define QF_SWAP_FILE_NAME "Quillfinch_64bit.swp"
/* Every pass selected (bit p: pass index p runs). */
#define QF_ALL_PASSES UINT32_C(0xFFFFFFFF)
/* The pass a run is in once every pass is committed. */
#define QF_EVERY_PASS_COMMITTED UINT32_C(0xFFFFFFFF)

/* ---- Statuses ------------------------------------------------------------
 * code is a qf_code (QF_OK to QF_RESULT_CANNOT_WRITE, the engine's
 * outcomes), or a code of the caller's own from QF_FIRST_CALLER_CODE on,
 * which a sink may return and the run carries unchanged. name and detail
 * point into the run's or the caller's data. */
enum { QF_FIRST_CALLER_CODE = 256 };

typedef struct qf_run_status {
  int code;
  const char* name;   /* the file concerned, or NULL */
  int error;          /* errno of the failed call, or 0 */
  const char* detail; /* the reason when there is no errno, or NULL */
} qf_run_status;

/* ---- What a pass tells ---------------------------------------------------- */

typedef enum qf_report_kind {
  QF_REPORT_HASH_ALLOCATING,   /* value: bytes of the hash table block */
  QF_REPORT_MEMORY_ALLOCATING, /* value: bytes of the memory arena */
  QF_REPORT_SWAP_ALLOCATING,   /* value: bytes of the swap file */
  QF_REPORT_ALLOCATED,         /* the allocation announced last succeeded */
  QF_REPORT_INPUT_FILE,        /* value: size of the input file opened */
  QF_REPORT_PROGRESS,          /* a reading progress line */
  QF_REPORT_SWEEP,             /* a sweep line */
  QF_REPORT_INPUT_READ         /* value: input bytes just read */
} qf_report_kind;

typedef struct qf_report_event {
  qf_report_kind kind;
  uint64_t value;          /* size, or the sweep's percentage */
  uint64_t rate;           /* phrases or shakes per second */
  uint64_t phrase_count;   /* progress: the pass's phrase count */
  uint32_t distinct_count; /* progress: the pass's distinct count */
  uint32_t done;           /* progress: 64ths of the file read */
  int closing;             /* progress or sweep: the closing form */
} qf_report_event;

/* The counters of one pass. */
typedef struct qf_pass_stats {
  uint64_t phrase_count;        /* windows formed, whatever their pass */
  uint64_t byte_total;          /* sizes of the input files opened */
  uint32_t distinct_count;      /* phrases newly stored */
  uint64_t attempt_count;       /* attempts to find or put a phrase */
  uint32_t tree_count;          /* non-empty slots met by the sweep */
  uint64_t leaf_count;          /* LEAFs shaken, ROOT LEAFs included */
  uint32_t highest_stack_depth; /* deepest shaking path */
  uint64_t shake_count;         /* +2 per phrase line written */
} qf_pass_stats;

/* A pass's tally of its blocks, valid while the event that carries it lasts. */
typedef struct qf_pass_tally qf_pass_tally;

/* What a pass has done so far. */
typedef struct qf_pass_figures {
  uint32_t pass_index;           /* 0 to 31 */
  qf_pass_stats stats;
  int64_t reading_seconds;       /* once read */
  int64_t shaking_seconds;       /* once shaken */
  int32_t buffer_size_kb;        /* its arena's BufferSize */
  uint64_t arena_size;           /* its arena's bytes */
  uint64_t used_length;          /* of its arena */
  uint64_t bytes_before_failure; /* input bytes read when it failed */
  uint64_t input_bytes;          /* a failure's: the bytes a pass reads, or 0 */
  uint64_t files_read;           /* input files opened */
  uint64_t pass_window_count;    /* windows whose slot belongs to the pass */
  uint64_t lines_written;        /* lines kept (or counted, unformed) */
  uint64_t lines_filtered;       /* lines left out by the range */
  const qf_pass_tally* tally;    /* with tallies, at QF_RUN_PASS_DONE; or NULL */
} qf_pass_figures;

typedef enum qf_run_event_kind {
  QF_RUN_PASS_BEGIN,     /* the pass starts (or starts again) */
  QF_RUN_LIST_MEASURED,  /* value: the list file's length */
  QF_RUN_PASS_ADMIT,     /* the sink's say before the store is set up: a
                            status other than QF_OK ends the pass with it */
  QF_RUN_PASS_REPORT,    /* report: an event of the pass's engine steps */
  QF_RUN_STORE_READY,    /* the store is set up; reading starts */
  QF_RUN_READING_DONE,   /* figures: the reading's */
  QF_RUN_SHAKING_DONE,   /* figures: the shaking's; the pass is through */
  QF_RUN_PASS_FORGET,    /* the pass gives its memory back: all it said is void */
  QF_RUN_PASS_LIVE,      /* every pass before it is committed */
  QF_RUN_PASS_COMMIT,    /* under OutFile's write lock, in pass order: a status
                            other than QF_OK leaves the pass uncommitted and fails it */
  QF_RUN_PASS_DONE,      /* committed; figures (with its tally) */
  QF_RUN_PASS_FAILED,    /* the first pass that failed: status and figures */
  QF_RUN_PASS_DROPPED,   /* a pass that ran ahead of the failed one */
  QF_RUN_FEWER_PASSES,   /* value: passes at once; asked; reason */
  QF_RUN_CLOSING         /* OutFile is closed, under its write lock: a status
                            other than QF_OK fails the run */
} qf_run_event_kind;

/* Why fewer passes run at once than asked. */
typedef enum qf_fewer_reason {
  QF_FEWER_FOR_MEMORY,        /* arenas of arena_kb do not fit in megabytes of memory */
  QF_FEWER_FOR_ADDRESS_SPACE, /* likewise, in the address space left */
  QF_FEWER_FOR_THREADS        /* no more threads can be started (detail) */
} qf_fewer_reason;

typedef struct qf_run_event {
  qf_run_event_kind kind;
  uint32_t order;                  /* the pass's place in the run's pass order */
  uint32_t pass_index;
  uint64_t value;
  const qf_report_event* report;   /* QF_RUN_PASS_REPORT, else NULL */
  const qf_pass_figures* figures;  /* reading, shaking, done, failed; else NULL */
  qf_run_status status;            /* failed */
  /* QF_RUN_FEWER_PASSES: */
  uint64_t asked;
  qf_fewer_reason reason;
  int32_t arena_kb;
  uint64_t megabytes;
  const char* detail;
} qf_run_event;

/* The caller's side of a run: say returns QF_OK's status, or a refusal
 * (for QF_RUN_PASS_ADMIT, QF_RUN_PASS_COMMIT and QF_RUN_CLOSING). */
typedef struct qf_run_sink {
  void* context;
  qf_run_status (*say)(void* context, const qf_run_event* event);
} qf_run_sink;

/* ---- A run ------------------------------------------------------------------ */

typedef enum qf_storage_mode { QF_MEMORY_MODE, QF_SWAP_MODE } qf_storage_mode;

/* The printed counts whose lines OutFile keeps, both ends included, and
 * the fewest files that hold a block it keeps (0 or 1: every block). */
typedef struct qf_count_range {
  uint32_t min_count;
  uint32_t max_count;
  uint32_t min_files;
} qf_count_range;

typedef struct qf_run_config {
  const char* in_file;          /* the list file */
  const char* out_file;         /* OutFile */
  qf_storage_mode storage_mode; /* memory or swap file */
  int32_t buffer_size_kb;       /* the arena's KB (its first step when self-sizing) */
  int self_sizing;              /* the arena grows as the pass needs */
  int counted;                  /* lines carry occurrence counts */
  int files_per_block;          /* the files that hold each block are counted too:
                                   the files record, and lines in the files form */
  uint32_t threads;             /* passes at once asked for; 0: one per online core */
  uint32_t passes;              /* bit p: pass index p runs */
  int tallies;                  /* every block is tallied (the figures' tally) */
  uint32_t top_limit;           /* top blocks a tally keeps */
  int top_by_files;             /* a tally ranks its top blocks by files */
  qf_count_range range;         /* the counts whose lines OutFile keeps */
  int waves;                    /* passes at once read the input together */
  const char* swap_folder;      /* where the swap file goes; NULL: the working directory */
} qf_run_config;

typedef struct qf_run_outcome {
  qf_run_status status;       /* QF_OK, or the failure the run ended with */
  int pass_failed;            /* a pass failed (told by QF_RUN_PASS_FAILED) */
  uint64_t distinct_count;    /* over the passes committed */
  uint64_t arena_kb;          /* the arena needs of the passes, summed */
  uint64_t last_phrase_count; /* the last pass's */
} qf_run_outcome;

typedef struct qf_run qf_run;

/* A run of config, copied (the names it points to must outlive the run);
 * NULL without memory. */
QF_API qf_run* qf_run_create(const qf_run_config* config);
QF_API void qf_run_free(qf_run* run);
/* The passes the run has, in pass order; the input bytes every pass reads. */
QF_API uint32_t qf_run_pass_count(const qf_run* run);
QF_API uint64_t qf_run_input_bytes(const qf_run* run);
/* Takes the swap file's lock (swap mode), then opens and locks OutFile
 * without changing it; with probe_only OutFile is only opened and given up
 * again. An input that is OutFile is refused. On failure OutFile is as it was. */
QF_API qf_run_status qf_run_open_files(qf_run* run, int probe_only);
QF_API qf_run_status qf_run_empty_out_file(qf_run* run);
/* Sizes the threads to come for an address-space limit; call before the
 * process starts any thread. */
QF_API void qf_run_prepare_threads(qf_run* run);
/* Runs the passes and commits them in pass order, telling sink. */
QF_API qf_run_outcome qf_run_execute(qf_run* run, const qf_run_sink* sink);
/* Closes OutFile and tells sink (QF_RUN_CLOSING) under its write lock; sink may be NULL. */
QF_API qf_run_status qf_run_close(qf_run* run, const qf_run_sink* sink);
/* Gives up the swap file's lock. */
QF_API void qf_run_finish(qf_run* run);

/* For an ending from outside the run's flow, from any thread: the pass the
 * run is in (its index, or QF_EVERY_PASS_COMMITTED), OutFile's name,
 * whether the run uses a swap file; OutFile's write lock taken for good,
 * waiting at most wait_ms for its holder (1 when taken); OutFile cut back to
 * the committed passes (async-signal-safe); the swap file removed, and kept
 * from being made again, waiting at most wait_ms for a pass opening it. */
QF_API uint32_t qf_run_current_pass(const qf_run* run);
QF_API const char* qf_run_out_file_name(const qf_run* run);
QF_API int qf_run_uses_swap_file(const qf_run* run);
QF_API int qf_run_hold_out_file(qf_run* run, uint32_t wait_ms);
QF_API void qf_run_cut_back_out_file(qf_run* run);
QF_API void qf_run_remove_swap_file(qf_run* run, uint32_t wait_ms);

/* ---- Map and reduce ----------------------------------------------------------
 * A count spread over tasks that read the input once: a map reads one shard
 * of the input and writes its run file; a reduce replays the runs of every
 * shard, in shard order, for a run of consecutive units and writes their
 * lines, OutFile's part. Unit u is pass u / slot_split, slot range
 * u % slot_split. */

/* The most ranges a pass is cut into. */
enum { QF_MAX_SLOT_SPLIT = 64 };

/* A map: list entries first_entry to last_entry (0-based, both included),
 * or with ranged bytes range_from up to range_to of entry first_entry
 * alone (the windows that end there). failed_name receives the input
 * file a failure names. */
typedef struct qf_map_config {
  const char* in_file;
  const char* run_file;
  uint64_t first_entry;
  uint64_t last_entry;
  int ranged;
  uint64_t range_from;
  uint64_t range_to;
  uint32_t slot_split;  /* a power of two, 1 to QF_MAX_SLOT_SPLIT */
  int files_per_block;  /* the runs hold each occurrence's file */
  char failed_name[256];
} qf_map_config;

/* Reads the shard and writes its run file. */
QF_API qf_run_status qf_map_shard(qf_map_config* config);

typedef struct qf_reduce qf_reduce;
typedef struct qf_tally qf_tally; /* see "The answers besides OutFile" */

typedef struct qf_reduce_config {
  const char* const* run_files; /* in shard order; the names must outlive the reduce */
  uint32_t run_count;
  qf_storage_mode storage_mode;
  int32_t buffer_size_kb;
  int self_sizing;
  int counted;
  qf_count_range range;
  qf_tally* tally; /* the caller's, every unit's blocks merged into it as a pass's are; or NULL.
                    * Made with counts_files as qf_reduce_counts_files gives */
} qf_reduce_config;

/* What the reduce of one unit did. */
typedef struct qf_unit_figures {
  uint32_t unit;
  uint32_t pass_index;
  qf_pass_stats stats;       /* phrase_count and byte_total: the shards' sums */
  int32_t buffer_size_kb;
  uint64_t arena_size;
  uint64_t used_length;      /* of its arena */
  uint64_t empty_length;     /* of its arena before its first LEAF */
  uint64_t files_read;
  uint64_t lines_written;
  uint64_t lines_filtered;
  uint64_t windows;          /* windows whose slot is one of the unit's */
  uint64_t occurrences_stored; /* on a full arena: the unit's occurrences stored before it filled, */
  uint64_t occurrences;        /* and all of the unit's occurrences in the runs */
} qf_unit_figures;

/* Opens and checks the runs (*reduce is NULL on failure). */
QF_API qf_run_status qf_reduce_open(const qf_reduce_config* config, qf_reduce** reduce);
QF_API void qf_reduce_free(qf_reduce* reduce);
/* The runs' slot split, and whether they count files per block. */
QF_API uint32_t qf_reduce_slot_split(const qf_reduce* reduce);
QF_API int qf_reduce_counts_files(const qf_reduce* reduce);
/* Takes OutFile as a run takes it: opened, made if missing, and locked
 * (a FIFO, a socket, a file another run holds, one of the run files or a
 * file the list in_file names is refused, OutFile then as it was), then
 * emptied; *descriptor is the one to write the units' lines to. The
 * reduce holds it until qf_reduce_close_out_file (a failed close is a
 * failed write) or qf_reduce_free. */
QF_API qf_run_status qf_reduce_take_out_file(qf_reduce* reduce, const char* in_file, const char* out_file,
                                             int* descriptor);
QF_API qf_run_status qf_reduce_close_out_file(qf_reduce* reduce);
/* Replays unit and writes its lines to descriptor (named out_name), at its
 * position; *figures filled on success and on a full arena. */
QF_API qf_run_status qf_reduce_unit(qf_reduce* reduce, uint32_t unit, int descriptor,
                                    const char* out_name, qf_unit_figures* figures);

/* ---- Figures ---------------------------------------------------------------- */

/* The BufferSize in KB that would have held a pass whose arena used
 * used_length bytes. */
QF_API uint64_t qf_arena_need_kb(uint64_t used_length);
/* The calendar time in whole seconds; whole seconds from start to end,
 * never less than 1. */
QF_API int64_t qf_now_seconds(void);
QF_API int64_t qf_elapsed_seconds(int64_t start, int64_t end);

/* ---- The answers besides OutFile --------------------------------------------
 * A run-level tally, owned by the caller, into which the tally of each
 * committed pass is merged in pass order; and the result files, each formed
 * whole and put in place through a rename, so that no reader finds a torn
 * one. A failed write leaves nothing under either name but what was there.
 * (qf_tally is declared with the reduce, which tallies into one.) */

/* An empty tally that keeps up to top_limit top blocks, ranked by files
 * when top_by_files (else by count), and the files spectrum when
 * counts_files; NULL without memory. */
QF_API qf_tally* qf_tally_create(uint32_t top_limit, int counts_files, int top_by_files);
QF_API void qf_tally_free(qf_tally* tally);
/* Adds every block of a pass's tally; the top blocks keep into's limit. */
QF_API void qf_tally_merge(qf_tally* into, const qf_pass_tally* from);
/* Blocks seen once, and blocks at QF_COUNT_LIMIT. */
QF_API uint64_t qf_tally_singletons(const qf_tally* tally);
QF_API uint64_t qf_tally_saturated(const qf_tally* tally);

/* A row of the count histogram, and one of the most frequent blocks. */
typedef struct qf_histogram_row {
  uint32_t occurrences; /* a printed count */
  uint64_t blocks;      /* distinct blocks with that count */
} qf_histogram_row;
typedef struct qf_top_block {
  uint32_t occurrences;
  uint32_t files; /* files that hold it; 1 where the tally counts none */
  uint8_t block[QF_BLOCK_LENGTH];
} qf_top_block;

/* The histogram's rows, ascending by count, and the top blocks, best first
 * (ties: the lower bytes first): the first capacity of them copied to
 * rows (or blocks, which may be NULL when capacity is 0); returns how many
 * there are. */
QF_API size_t qf_tally_histogram(const qf_tally* tally, qf_histogram_row* rows, size_t capacity);
QF_API size_t qf_tally_top_blocks(const qf_tally* tally, qf_top_block* blocks, size_t capacity);
/* The files histogram's rows (occurrences holds the number of files),
 * ascending; none where the tally counts no files. */
QF_API size_t qf_tally_files_histogram(const qf_tally* tally, qf_histogram_row* rows,
                                       size_t capacity);

/* What one selected pass did, for the summary. */
typedef struct qf_pass_figure {
  uint32_t pass;        /* 1 to 32 */
  uint64_t windows;     /* windows whose block falls in the pass */
  uint64_t distinct;    /* blocks it stored */
  uint64_t arena_bytes; /* bytes of its arena its LEAFs took */
} qf_pass_figure;

/* The figures of a run's summary; its passes are those of pass_figures. */
typedef struct qf_run_summary {
  const char* version;
  size_t argument_count;          /* after the program's name, as given */
  const char* const* arguments;
  uint64_t files, bytes, windows, distinct, singletons, saturated;
  uint64_t lines_written, lines_filtered;
  qf_count_range range;
  size_t pass_count;
  const qf_pass_figure* pass_figures; /* in pass order */
  double seconds;
  const qf_tally* tally;          /* its files spectrum, where it counts files; or NULL */
} qf_run_summary;

/* The histogram ("COUNT BLOCKS" per row), the top blocks and the summary
 * (one JSON object) written to the file name; and a result file an earlier
 * run left removed (a missing one is fine). The status names name. */
QF_API qf_run_status qf_write_histogram_file(const char* name, const qf_tally* tally);
/* The files histogram ("FILES BLOCKS" per row). */
QF_API qf_run_status qf_write_files_histogram_file(const char* name, const qf_tally* tally);
QF_API qf_run_status qf_write_top_blocks_file(const char* name, const qf_tally* tally);
QF_API qf_run_status qf_write_summary_file(const char* name, const qf_run_summary* summary);
QF_API qf_run_status qf_remove_result_file(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* QF_STATIC_LINKING_ONLY */

#endif
