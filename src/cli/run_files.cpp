// The run's own files (see run_files.h): the log appended to, OutFile's
// place among the run's other files.
#include "run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console_report.h"
#include "file_names.h"
#include "fixed_text.h"
#include "run_status.h"

// The details of a refused OutFile that is the log or the swap file.
static constexpr auto kLogRole = JoinText("the log ", kLogName);
static constexpr auto kSwapFileRole = JoinText("the swap file ", QF_SWAP_FILE_NAME);

qf_run_status OutFileRole(const char* out, const char* in_file, qf_storage_mode storage_mode) {
  if (NamesSameFile(out, kLogName)) return MakeRunStatus(kRunOutFileIsRunFile, out, 0, kLogRole.c_str());
  if (NamesSameFile(out, in_file)) return MakeRunStatus(kRunOutFileIsRunFile, out, 0, "the list file");
  if (storage_mode == QF_SWAP_MODE && NamesSameFile(out, QF_SWAP_FILE_NAME)) {
    return MakeRunStatus(kRunOutFileIsRunFile, out, 0, kSwapFileRole.c_str());
  }
  // The console as a regular file: its text would be written over by lines.
  // (A terminal or /dev/null takes both in turn and loses nothing.)
  struct stat named;
  if (stat(out, &named) == 0 && S_ISREG(named.st_mode)) {
    struct stat stream;
    if (fstat(STDOUT_FILENO, &stream) == 0 && stream.st_dev == named.st_dev && stream.st_ino == named.st_ino) {
      return MakeRunStatus(kRunOutFileIsRunFile, out, 0, "the console (standard output)");
    }
    if (fstat(STDERR_FILENO, &stream) == 0 && stream.st_dev == named.st_dev && stream.st_ino == named.st_ino) {
      return MakeRunStatus(kRunOutFileIsRunFile, out, 0, "standard error");
    }
  }
  return OkStatus();
}

qf_run_status AppendLog(const std::string& text) {
  FILE* log = fopen(kLogName, "a+");
  if (log == nullptr) return MakeRunStatus(kRunLogCannotOpen, kLogName, errno, nullptr);
  errno = 0;
  bool failed = fwrite(text.data(), 1, text.size(), log) != text.size();
  failed = fflush(log) != 0 || ferror(log) || failed;
  int error = errno;
  if (fclose(log) != 0 || failed) {
    return MakeRunStatus(kRunLogCannotWrite, kLogName, error != 0 ? error : errno, "write failed");
  }
  return OkStatus();
}
