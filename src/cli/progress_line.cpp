/*
 * Turns counters that the passes raise into one line of text on standard error. The passes only
 * add to and subtract from atomics, while the text is formed from a snapshot by a drawer thread on
 * a terminal, or by the pass that has just finished elsewhere. The lock guards the stop flag and
 * keeps those draws apart. StartProgressLine comes before any count, and StopProgressLine last.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "number_format.h"

constexpr uint64_t kMegabyte = UINT64_C(1) << 20;

// The text of the line, without its line end.
static void FormatLine(ProgressLine* line, char* text, size_t size) {
  uint32_t done = line->passes_done.load();
  // With 2 of 32 passes done this shows pass 3; once all are done it stays at 32.
  uint32_t current = done < line->pass_total ? done + 1 : line->pass_total;
  uint64_t total = line->bytes_per_pass * line->pass_total;
  uint64_t read = line->bytes_done.load() + line->bytes_running.load();
  // The cap keeps the unsigned total - read below from wrapping.
  if (read > total) read = total;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - line->start).count();
  double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
  NumberBuffer read_buffer, total_buffer, rate_buffer;
  int used = snprintf(text, size, "quillfinch: pass %" PRIu32 " of %" PRIu32 ", %s of %s MB read, %s MB/s",
                      current, line->pass_total, FormatGrouped(read_buffer, read / kMegabyte),
                      FormatGrouped(total_buffer, total / kMegabyte),
                      FormatGrouped(rate_buffer, static_cast<uint64_t>(rate) / kMegabyte));
  // A text that was cut short gets no ending, since text + used would lie outside the buffer.
  if (used < 0 || static_cast<size_t>(used) >= size) return;
  if (done == line->pass_total) {
    snprintf(text + used, size - static_cast<size_t>(used), ", done in %.0f s", seconds);
  } else if (rate > 0 && read > 0) {
    // Adding 0.5 rounds to the nearest second: 94.6 becomes 95, shown as 1:35.
    uint64_t left = static_cast<uint64_t>(static_cast<double>(total - read) / rate + 0.5);
    snprintf(text + used, size - static_cast<size_t>(used), ", about %" PRIu64 ":%02" PRIu64 " left", left / 60, left % 60);
  }
}

static void Draw(ProgressLine* line, bool final_draw) {
  char text[256];
  FormatLine(line, text, sizeof text);
  if (line->terminal) {
    // Back to the line's start, the text, and the rest of the old line cleared.
    fprintf(stderr, "\r%s\033[K%s", text, final_draw ? "\n" : "");
  } else {
    fprintf(stderr, "%s\n", text);
  }
  fflush(stderr);
}

static void Redraw(ProgressLine* line) {
  std::unique_lock<std::mutex> hold(line->lock);
  while (!line->stop) {
    line->wake.wait_for(hold, kProgressRedraw);
    // The wait gives the lock up and takes it back, so stop may have changed meanwhile; the
    // closing draw belongs to StopProgressLine.
    if (!line->stop) Draw(line, false);
  }
}

void StartProgressLine(ProgressLine* line, uint32_t pass_total, uint64_t bytes_per_pass) {
  line->terminal = isatty(STDERR_FILENO) == 1;
  line->pass_total = pass_total;
  line->bytes_per_pass = bytes_per_pass;
  line->bytes_done.store(0);
  line->bytes_running.store(0);
  line->passes_done.store(0);
  line->start = std::chrono::steady_clock::now();
  line->stop = false;
  // Started last, because the thread reads the fields set above.
  if (line->terminal) line->drawer = std::thread(Redraw, line);
}

void ProgressPassDone(ProgressLine* line, uint64_t pass_bytes_read) {
  if (line == nullptr) return;
  // Swaps what the pass had added through ProgressRead for its full share; pass_bytes_read must
  // equal that sum, or bytes_running stays off for the rest of the run.
  line->bytes_running.fetch_sub(pass_bytes_read);
  line->bytes_done.fetch_add(line->bytes_per_pass);
  line->passes_done.fetch_add(1);
  // The last pass is left out here, as StopProgressLine writes its line.
  if (!line->terminal && line->passes_done.load() < line->pass_total) {
    std::lock_guard<std::mutex> hold(line->lock);
    Draw(line, false);
  }
}

void StopProgressLine(ProgressLine* line) {
  {
    std::lock_guard<std::mutex> hold(line->lock);
    line->stop = true;
    line->wake.notify_all();
  }
  // Joined after the lock is released, since the drawer needs it to leave its wait, and before the
  // last draw, so that nothing is drawn after it.
  if (line->drawer.joinable()) line->drawer.join();
  Draw(line, true);
}
