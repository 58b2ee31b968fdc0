// The report sink: how the engine tells its caller what it is doing while a
// pass runs. The engine hands over events with their numbers; the caller's
// sink decides what to make of them (the tool's console prints its fixed
// lines from them; a parallel pass holds them until its turn).
#ifndef QUILLFINCH_COMMON_REPORT_SINK_H
#define QUILLFINCH_COMMON_REPORT_SINK_H

#include <cstdint>

enum ReportKind {
  kReportHashAllocating,    // value: bytes of the hash table block
  kReportMemoryAllocating,  // value: bytes of the memory arena
  kReportSwapAllocating,    // value: bytes of the swap file
  kReportAllocated,         // the allocation announced last succeeded
  kReportInputFile,         // value: size of the input file opened
  kReportProgress,          // a reading progress line (fields below)
  kReportSweep,             // a sweep line (fields below)
  kReportInputRead,         // value: input bytes just read (a block of a file)
};

struct ReportEvent {
  ReportKind kind;
  uint64_t value;           // size, or the sweep's percentage
  uint64_t rate;            // phrases or shakes per second
  uint64_t phrase_count;    // progress: the pass's phrase count
  uint32_t distinct_count;  // progress: the pass's distinct count
  uint32_t done;            // progress: 64ths of the file read
  bool closing;             // progress or sweep: the closing form
};

struct ReportSink {
  void* context;
  void (*report)(void* context, const ReportEvent& event);
};

inline void Report(const ReportSink* sink, const ReportEvent& event) {
  if (sink != nullptr && sink->report != nullptr) sink->report(sink->context, event);
}

#endif
