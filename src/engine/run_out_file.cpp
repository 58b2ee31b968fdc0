// OutFile's opening, emptying, reservations and cut back; see
// run_out_file.h.
#include "engine/run_out_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

void ReserveOutFile(OutFile* out, uint64_t offset, uint64_t length) {
  if (out->descriptor < 0 || !out->positioned || length == 0) return;
  // As a write: once the file is cut back, it grows no more.
  std::shared_lock<std::shared_timed_mutex> hold(out->write_lock);
  while (fallocate(out->descriptor, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0 &&
         errno == EINTR) {
  }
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
