// The endings that come from outside the run's flow: interrupts, a
// swap-file fault and a console that cannot be written; and the standard
// streams made safe for a run. Those all end on one watcher thread, in bounded time:
// no step of theirs waits on the console's stream, on a blocking write
// without a deadline, or on a lock for longer than a short bound.
#include "run_endings.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "fixed_text.h"
#include "run_failure.h"
#include "quillfinch/quillfinch_run.h"

static const char kNullDevice[] = "/dev/null";

void OpenClosedStandardStreams() {
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open(kNullDevice, O_RDWR);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

bool SilenceConsole(const char* out_file, std::string* error) {
  struct stat console, out, null_device;
  if (out_file != nullptr && fstat(STDOUT_FILENO, &console) == 0 && stat(out_file, &out) == 0 &&
      console.st_dev == out.st_dev && console.st_ino == out.st_ino &&
      !(stat(kNullDevice, &null_device) == 0 && null_device.st_rdev == out.st_rdev &&
        S_ISCHR(out.st_mode))) {
    *error = std::string("quillfinch: ") + out_file +
             ": OutFile is the console, which '--quiet' silences; leave out '--quiet' or name a file";
    return false;
  }
  fflush(stdout);
  int null_descriptor = open(kNullDevice, O_WRONLY | O_CLOEXEC);
  if (null_descriptor < 0 || dup2(null_descriptor, STDOUT_FILENO) < 0) {
    *error = std::string("quillfinch: ") + kNullDevice + ": " + strerror(errno);
    if (null_descriptor >= 0) close(null_descriptor);
    return false;
  }
  close(null_descriptor);
  return true;
}

// What the ending needs: it runs outside the run's own flow, on the watcher
// thread (or, for a lost console without a watcher, on the thread that
// found it).
namespace {
struct InterruptScene {
  qf_run* run;
  bool swap_mode;       // the swap file is removed
  int signals;          // signalfd of SIGINT, SIGTERM and SIGHUP, or -1
  int wake_read;        // the watcher's end of its wake-up pipe, or -1
  int wake_write;       // where the SIGBUS handler and a lost console say so, or -1
};
InterruptScene interrupt_scene = {nullptr, false, -1, -1, -1};
std::atomic<int> lost_console_error{0};  // the errno of the failed console write
std::atomic<bool> ending{false};         // one ending only, by whoever comes first
std::atomic<bool> console_settled{false};

// What woke the watcher through its pipe.
enum WakeEvent : char { kWakeConsoleLost = 'C', kWakeSwapFault = 'B' };
// How a run ends outside its own flow.
enum EndingKind { kEndInterrupt, kEndConsoleLost, kEndSwapFault };
}  // namespace

// Each wait the ending makes for something another thread may hold, and the
// bound of the whole ending: past it the process exits whatever is stuck
// (a console or standard error that nobody reads, a write that does not
// return).
constexpr uint32_t kLockWaitMilliseconds = 1000;
constexpr auto kFlushWait = std::chrono::seconds(1);
constexpr auto kEndingBound = std::chrono::seconds(3);
constexpr auto kWaitStep = std::chrono::milliseconds(1);
// Without a signalfd the watcher looks for signals this often.
constexpr int kSignalPollMilliseconds = 20;
constexpr int kExitConsoleLost = kExitSignalBase + SIGPIPE;

static constexpr auto kSwapFaultConsole =
    JoinText("\nQuillfinch: Failure! Can't read or write file '", QF_SWAP_FILE_NAME, "': I/O error\n");
static constexpr auto kSwapFaultError = JoinText("quillfinch: ", QF_SWAP_FILE_NAME, ": Input/output error\n");

// Writes all of text with write(2), giving up at the first failure;
// async-signal-safe.
static void WriteText(int descriptor, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t put = write(descriptor, text, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    length -= static_cast<size_t>(put);
  }
}

// Starts routine(value) on a detached thread; false when no thread can be
// had.
static bool StartDetached(void (*routine)(int), int value) {
  try {
    std::thread(routine, value).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Ends the process at once, as _exit(2) does, but by the system call
// itself: a runtime that wraps _exit (ThreadSanitizer's flushes the
// standard streams first) would wait on a console that nobody reads.
[[noreturn]] static void ExitNow(int exit_code) {
  syscall(SYS_exit_group, exit_code);
  _exit(exit_code);
}

// The ending's deadline.
static void ExitAfterBound(int exit_code) {
  std::this_thread::sleep_for(kEndingBound);
  ExitNow(exit_code);
}

// Flushes the console's stream unless another thread holds it (which may be
// blocked in a write to a full pipe); the flush itself may block too, so it
// runs on a thread of its own, which the ending waits for no longer than
// kFlushWait.
static void FlushConsoleIfFree(int) {
  if (ftrylockfile(stdout) == 0) {
    fflush(stdout);
    funlockfile(stdout);
  }
  console_settled.store(true);
}

static void FlushConsoleWithin(std::chrono::steady_clock::duration wait) {
  if (!StartDetached(FlushConsoleIfFree, 0)) return;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!console_settled.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kWaitStep);
  }
}

static const char* SignalName(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// The standard-error line of an interrupt or a lost console, with the pass
// the run was in and what OutFile holds.
static void FormatEndingLine(char* line, size_t size, EndingKind kind, int signal_number, int error) {
  char what[160];
  if (kind == kEndInterrupt) {
    snprintf(what, sizeof what, "interrupted by %s", SignalName(signal_number));
  } else if (error == EPIPE) {
    snprintf(what, sizeof what, "console closed by its reader");
  } else {
    snprintf(what, sizeof what, "console cannot be written (%s)", strerror(error));
  }
  uint32_t pass = qf_run_current_pass(interrupt_scene.run);
  if (pass == QF_EVERY_PASS_COMMITTED) {
    snprintf(line, size, "quillfinch: %s after the last pass; %s holds all the run's passes\n", what,
             qf_run_out_file_name(interrupt_scene.run));
  } else {
    snprintf(line, size, "quillfinch: %s in pass %lu of %lu; %s holds the passes before it\n", what,
             static_cast<unsigned long>(pass + 1), static_cast<unsigned long>(QF_PASS_COUNT),
             qf_run_out_file_name(interrupt_scene.run));
  }
}

// Ends the run outside its flow: the deadline is armed, OutFile cut back to
// its complete passes under its write lock (which is never given back, so
// that no pass writes a line after the cut), the swap file of a swap-mode
// run removed unless it is what failed, the console flushed if it can be,
// the messages written with write(2), and the process ended.
[[noreturn]] static void EndRun(EndingKind kind, int signal_number) {
  if (ending.exchange(true)) {
    for (;;) pause();  // the ending that came first ends the process
  }
  int error = lost_console_error.load();
  int exit_code = kind == kEndInterrupt     ? kExitSignalBase + signal_number
                  : kind == kEndConsoleLost ? kExitConsoleLost
                                            : kExitFailure;
  StartDetached(ExitAfterBound, exit_code);
  // A writer that holds the lock past the bound is stuck in its write; the
  // file is cut back all the same.
  qf_run_hold_out_file(interrupt_scene.run, kLockWaitMilliseconds);
  qf_run_cut_back_out_file(interrupt_scene.run);
  if (kind != kEndSwapFault && interrupt_scene.swap_mode) {
    qf_run_remove_swap_file(interrupt_scene.run, kLockWaitMilliseconds);
  }
  FlushConsoleWithin(kFlushWait);
  if (kind == kEndSwapFault) {
    WriteText(STDOUT_FILENO, kSwapFaultConsole.c_str());
    WriteText(STDERR_FILENO, kSwapFaultError.c_str());
  } else {
    char line[PATH_MAX + 256];
    FormatEndingLine(line, sizeof line, kind, signal_number, error);
    WriteText(STDERR_FILENO, line);
  }
  ExitNow(exit_code);
}

// A mapped swap-file page that the system cannot read or write (an I/O
// error, or the file cut short by someone else) arrives as SIGBUS on the
// thread that touched it. The handler only tells the watcher and blocks the
// thread for good (returning would touch the page again); without a
// watcher it ends the run with async-signal-safe calls alone.
static void OnSwapFileFault(int) {
  const char event = kWakeSwapFault;
  if (interrupt_scene.wake_write >= 0 && write(interrupt_scene.wake_write, &event, 1) == 1) {
    for (;;) pause();
  }
  qf_run_cut_back_out_file(interrupt_scene.run);
  WriteText(STDOUT_FILENO, kSwapFaultConsole.c_str());
  WriteText(STDERR_FILENO, kSwapFaultError.c_str());
  _exit(kExitFailure);
}

// The watcher: waits for a signal (on its signalfd, or by looking now and
// then) or a word on its pipe, and ends the run.
static void WatchSignals(sigset_t signals) {
  struct pollfd watched[2];
  nfds_t watched_count = 0;
  if (interrupt_scene.wake_read >= 0) watched[watched_count++] = {interrupt_scene.wake_read, POLLIN, 0};
  if (interrupt_scene.signals >= 0) watched[watched_count++] = {interrupt_scene.signals, POLLIN, 0};
  int timeout = interrupt_scene.signals >= 0 ? -1 : kSignalPollMilliseconds;
  for (;;) {
    if (interrupt_scene.signals < 0) {
      struct timespec now = {0, 0};
      int received = sigtimedwait(&signals, nullptr, &now);
      if (received > 0) EndRun(kEndInterrupt, received);
    }
    if (poll(watched, watched_count, timeout) <= 0) continue;
    for (nfds_t i = 0; i < watched_count; i++) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      if (watched[i].fd == interrupt_scene.signals) {
        struct signalfd_siginfo info;
        if (read(interrupt_scene.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          EndRun(kEndInterrupt, static_cast<int>(info.ssi_signo));
        }
      } else {
        char event = 0;
        if (read(interrupt_scene.wake_read, &event, 1) == 1) {
          EndRun(event == kWakeSwapFault ? kEndSwapFault : kEndConsoleLost, 0);
        }
      }
    }
  }
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

void WatchForInterrupts(qf_run* run, bool swap_mode) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int wake[2] = {-1, -1};
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  if (wake[0] >= 0) fcntl(wake[0], F_SETFL, fcntl(wake[0], F_GETFL) & ~O_NONBLOCK);
  interrupt_scene = InterruptScene{run, swap_mode, signalfd(-1, &signals, SFD_CLOEXEC), wake[0], wake[1]};
  std::thread(WatchSignals, signals).detach();
  if (swap_mode) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSwapFileFault;
    sigaction(SIGBUS, &action, nullptr);
  }
}

void EndWatching() {
  if (ending.exchange(true)) {
    for (;;) pause();
  }
}

void EndOnLostConsole(int error) {
  lost_console_error.store(error != 0 ? error : EIO);
  const char event = kWakeConsoleLost;
  if (interrupt_scene.wake_write >= 0 && write(interrupt_scene.wake_write, &event, 1) == 1) {
    for (;;) pause();  // the watcher ends the process
  }
  EndRun(kEndConsoleLost, 0);
}

int ReportLostConsole(int error) {
  if (error == 0) error = EIO;
  char line[256];
  if (error == EPIPE) {
    snprintf(line, sizeof line, "quillfinch: console closed by its reader\n");
  } else {
    snprintf(line, sizeof line, "quillfinch: console cannot be written (%s)\n", strerror(error));
  }
  WriteText(STDERR_FILENO, line);
  return kExitConsoleLost;
}
