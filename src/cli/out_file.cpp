#include "cli/out_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "store/leaf_store.h"

static const char kNullDevice[] = "/dev/null";

Status OpenOutFile(OutFile* out, const char* name) {
  out->name = name;
  out->committed.store(0);
  // Without waiting: a FIFO with no reader is refused at once. A file that
  // is missing is made, and the run knows that it made it.
  out->created = false;
  int descriptor = open(name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0 && errno == ENOENT) {
    descriptor = open(name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    out->created = descriptor >= 0;
    // EEXIST: made meanwhile, or a symbolic link to a missing file, which
    // is made as ever.
    if (descriptor < 0 && errno == EEXIST) descriptor = open(name, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  }
  if (descriptor < 0) {
    if (errno == ENXIO) return MakeStatus(kStatusOutFileNotAFile, name, 0, "is a FIFO or socket, not a file");
    return MakeStatus(kStatusCannotCreate, name, errno, nullptr);
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    int error = errno;
    close(descriptor);
    return MakeStatus(kStatusCannotCreate, name, error, nullptr);
  }
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    close(descriptor);
    return MakeStatus(kStatusOutFileNotAFile, name, 0, "is a FIFO or socket, not a file");
  }
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  out->device = static_cast<uint64_t>(status.st_dev);
  out->inode = static_cast<uint64_t>(status.st_ino);
  out->positioned = S_ISREG(status.st_mode);
  struct stat null_device;
  out->discards = S_ISCHR(status.st_mode) && stat(kNullDevice, &null_device) == 0 &&
                  S_ISCHR(null_device.st_mode) && status.st_rdev == null_device.st_rdev;
  if (out->positioned && flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    close(descriptor);
    return MakeStatus(kStatusOutFileInUse, name, 0, nullptr);
  }
  out->descriptor = descriptor;
  return OkStatus();
}

void DiscardOutFile(OutFile* out) {
  if (out->descriptor < 0) return;
  struct stat opened, named;
  // Only the empty file this run made, and still at its name.
  if (out->created && fstat(out->descriptor, &opened) == 0 && opened.st_size == 0 &&
      stat(out->name, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    unlink(out->name);
  }
  close(out->descriptor);
  out->descriptor = -1;
}

Status EmptyOutFile(OutFile* out) {
  if (out->positioned && ftruncate(out->descriptor, 0) != 0) {
    return MakeStatus(kStatusCannotWrite, out->name, errno, "truncate failed");
  }
  out->committed.store(0);
  return OkStatus();
}

void CutBackOutFile(OutFile* out) {
  if (out->descriptor < 0 || !out->positioned) return;
  if (ftruncate(out->descriptor, static_cast<off_t>(out->committed.load())) != 0) {
    // Nothing more can be done for the file; the run is ending already.
  }
}

Status CloseOutFile(OutFile* out) {
  if (out->descriptor < 0) return OkStatus();
  int descriptor = out->descriptor;
  out->descriptor = -1;
  if (close(descriptor) != 0) return MakeStatus(kStatusCannotWrite, out->name, errno, "close failed");
  return OkStatus();
}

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

// What the signal paths need: they run outside the run's own flow.
namespace {
struct InterruptScene {
  OutFile* out;
  const std::atomic<uint32_t>* current_pass;
  SwapLock* swap_lock;  // swap mode: the swap file is removed
};
InterruptScene interrupt_scene;
}  // namespace

static void WriteText(int descriptor, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t put = write(descriptor, text, length);
    if (put <= 0) return;
    text += put;
    length -= static_cast<size_t>(put);
  }
}

// A mapped swap-file page that the system cannot read or write (an I/O
// error, or the file cut short by someone else) arrives as SIGBUS on the
// thread that touched it, which is then in the store, never inside the
// console's stream; the console is flushed and the run ends as a failure.
static void OnSwapFileFault(int) {
  fflush(stdout);
  CutBackOutFile(interrupt_scene.out);
  WriteText(STDOUT_FILENO,
            "\nQuillfinch: Failure! Can't read or write file 'Quillfinch_64bit.swp': I/O error\n");
  WriteText(STDERR_FILENO, "quillfinch: Quillfinch_64bit.swp: Input/output error\n");
  _exit(1);
}

static void WatchSignals(sigset_t signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  OutFile* out = interrupt_scene.out;
  // The write lock is never given back: no pass writes a line after the cut.
  out->write_lock.lock();
  CutBackOutFile(out);
  fflush(stdout);
  const char* name = received == SIGINT ? "SIGINT" : received == SIGTERM ? "SIGTERM" : "SIGHUP";
  fprintf(stderr, "quillfinch: interrupted by %s in pass %lu of 32; %s holds the passes before it\n",
          name, static_cast<unsigned long>(interrupt_scene.current_pass->load() + 1), out->name);
  fflush(stderr);
  if (interrupt_scene.swap_lock != nullptr) {
    // Held to the end: no pass opens the swap file again once it is gone.
    interrupt_scene.swap_lock->opening.lock();
    unlink(kSwapFileName);
  }
  _exit(128 + received);
}

void WatchForInterrupts(OutFile* out, const std::atomic<uint32_t>* current_pass, SwapLock* swap_lock) {
  interrupt_scene = InterruptScene{out, current_pass, swap_lock};
  bool swap_mode = swap_lock != nullptr;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WatchSignals, signals).detach();
  if (swap_mode) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSwapFileFault;
    sigaction(SIGBUS, &action, nullptr);
  }
}
