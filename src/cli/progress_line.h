// The progress line of --progress: one line on standard error for people
// watching a run, apart from the tool's own console text on standard
// output. On a terminal it is redrawn in place a few times a second: the
// pass the run is in, of how many, the input bytes read by all passes so
// far against all they will read, the rate and an estimate of the time
// left. Elsewhere (a file, a pipe) it is written once per finished pass, a
// line each, so that a log of it stays short.
#ifndef QUILLFINCH_CLI_PROGRESS_LINE_H
#define QUILLFINCH_CLI_PROGRESS_LINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// How often a terminal's line is redrawn.
constexpr std::chrono::milliseconds kProgressRedraw(250);

struct ProgressLine {
  bool terminal;                        // standard error is a terminal
  uint32_t pass_total;                  // passes the run selected
  uint64_t bytes_per_pass;              // input bytes every pass reads
  std::atomic<uint64_t> bytes_done;     // read by finished passes
  std::atomic<uint64_t> bytes_running;  // read by passes still running (a sum of their latest)
  std::atomic<uint32_t> passes_done;
  std::chrono::steady_clock::time_point start;
  std::mutex lock;
  std::condition_variable wake;
  bool stop;
  std::thread drawer;
};

// Starts the line for a run of pass_total passes that each read
// bytes_per_pass bytes; on a terminal a thread redraws it.
void StartProgressLine(ProgressLine* line, uint32_t pass_total, uint64_t bytes_per_pass);

// A pass has read `read` bytes more.
inline void ProgressRead(ProgressLine* line, uint64_t read) {
  if (line != nullptr) line->bytes_running.fetch_add(read, std::memory_order_relaxed);
}

// A pass that will run again from its start: the bytes it read so far no
// longer count.
inline void ProgressForget(ProgressLine* line, uint64_t read) {
  if (line != nullptr) line->bytes_running.fetch_sub(read, std::memory_order_relaxed);
}

// A pass is done: its bytes count as read in full.
void ProgressPassDone(ProgressLine* line, uint64_t pass_bytes_read);

// Draws the line a last time and ends it (a line feed on a terminal).
void StopProgressLine(ProgressLine* line);

#endif
