#include "run_failure.h"

#include <cstdio>
#include <cstring>

#include "number_format.h"
#include "run_status.h"
#include "quillfinch/quillfinch_run.h"

static const char kAllocationDenied[] = "\nQuillfinch: Needed memory allocation denied!\n\n";
// The console's start for an OutFile that the run refuses to write.
static const char kOutFileRefused[] = "Quillfinch: Can't write OutFile ";
// The arena-full advice: the used length extrapolated to the whole pass
// (or unit), and a tenth more for an uneven rest.
constexpr double kAdviceMargin = 1.1;

// An errno wins over the detail, and the fallback appears only when the status has neither. The
// pointer may lead into strerror's own storage, which a later strerror call can overwrite, so use
// it at once.
const char* FailureReason(const qf_run_status& status, const char* fallback) {
  if (status.error != 0) return strerror(status.error);
  return status.detail != nullptr ? status.detail : fallback;
}

// The text can hold file names, so it goes out through "%s" or fputs; used as a format itself, a
// name with a percent sign would be read as a conversion.
static void SayOrPrint(PassConsole* console, const char* text) {
  if (console != nullptr) {
    Say(console, "%s", text);
  } else {
    fputs(text, stdout);
  }
}

// The console message of a file that cannot be written.
static void WriteFailureMessage(const qf_run_status& status, const char* name, char* text, size_t size) {
  snprintf(text, size, "\nQuillfinch: Failure! Can't write file %s: %s\n", name,
           FailureReason(status, "write failed"));
}

// The console message of one of the front end's own failures.
static int RunConsoleMessage(const qf_run_status& status, char* text, size_t size) {
  // A null argument for %s is undefined, so a missing name becomes an empty string.
  const char* name = status.name != nullptr ? status.name : "";
  switch (RunStatusCodeOf(status)) {
    case kRunLogCannotWrite:
      WriteFailureMessage(status, name, text, size);
      return kExitFailure;
    // Takes the name from kLogName and not from the status, while the standard-error line for this
    // code uses status.name.
    case kRunLogCannotOpen:
      snprintf(text, size, "Quillfinch: Can't open file %s.\n", kLogName);
      return kExitFailure;
    case kRunTreeMethodRejected:
      snprintf(text, size, "Quillfinch: In this particular revision 'x' option is disabled.\n");
      return kExitFailure;
    // The detail has to be a noun phrase, since it follows "it is" here and "OutFile is" in
    // RunErrorLine.
    case kRunOutFileIsRunFile:
      snprintf(text, size, "%s%s: it is %s.\n", kOutFileRefused, name,
               FailureReason(status, "another file of the run"));
      return kExitFailure;
  }
  // Reached by caller codes beyond the four above. RunErrorLine returns false for them too, so the
  // general standard-error line still gives their name and reason.
  text[0] = '\0';
  return kExitFailure;
}

// The console message of a status, as the tool has always printed it.
static int ConsoleMessage(const qf_run_status& status, char* text, size_t size) {
  // This test has to come first: the switch below has no case for front-end codes, so they would
  // end with an empty text.
  if (IsRunStatus(status)) return RunConsoleMessage(status, text, size);
  const char* name = status.name != nullptr ? status.name : "";
  switch (status.code) {
    case QF_OK:
      text[0] = '\0';
      return kExitDone;
    case QF_CANCELLED:
      // A pass the run itself stopped: never a success, and nothing of the
      // tool's own console text to say.
      text[0] = '\0';
      return kExitFailure;
    case QF_CANNOT_OPEN:
      snprintf(text, size, "Quillfinch: Can't open file %s \n", name);
      return kExitFailure;
    case QF_CANNOT_READ:
      snprintf(text, size, "\nQuillfinch: Failure! Can't read file %s: %s\n", name,
               FailureReason(status, "read failed"));
      return kExitFailure;
    case QF_CANNOT_WRITE:
      WriteFailureMessage(status, name, text, size);
      return kExitFailure;
    case QF_FILE_CHANGED:
      snprintf(text, size, "\nQuillfinch: Failure! File %s changed during the run\n", name);
      return kExitFailure;
    case QF_ALLOCATION_DENIED:
      snprintf(text, size, "%s", kAllocationDenied);
      return kExitFailure;
    case QF_ARENA_FULL:
      snprintf(text, size, "\n%s", kIncrementMessage);
      return kExitFailure;
    case QF_ARENA_EXHAUSTED:
      snprintf(text, size, "\nQuillfinch: Failure! The storage arena cannot grow: %s\n",
               FailureReason(status, "no more memory"));
      return kExitFailure;
    // The two stack overflows end the run with 13 instead of 1, so the exit code sets them apart
    // from the other failures.
    case QF_SEARCH_STACK_FULL:
      snprintf(text, size, "\nQuillfinch: Failure! 'B-tree order 3' simulated stack overflow!\n");
      return kExitStackOverflow;
    case QF_SHAKING_STACK_FULL:
      snprintf(text, size, "\nQuillfinch: Failure! B-tree simulated stack overflow, too high B-tree!\n");
      return kExitStackOverflow;
    case QF_SWAP_CANNOT_CREATE:
      snprintf(text, size, "Quillfinch: Can't create file '%s'.\n", name);
      return kExitFailure;
    case QF_SWAP_IN_USE:
      snprintf(text, size, "\nQuillfinch: Failure! Swap file '%s' is in use by another run.\n", name);
      return kExitFailure;
    case QF_SWAP_CANNOT_READ:
    case QF_SWAP_CANNOT_WRITE:
    case QF_SWAP_CANNOT_MAP: {
      const char* action = status.code == QF_SWAP_CANNOT_READ    ? "read"
                           : status.code == QF_SWAP_CANNOT_WRITE ? "write"
                                                                   : "map";
      snprintf(text, size, "\nQuillfinch: Failure! Can't %s file '%s': %s\n", action, name,
               FailureReason(status, "unknown error"));
      return kExitFailure;
    }
    // Here detail carries OutFile's name and not a reason, so it bypasses FailureReason. With name
    // "a.txt" and detail "out.txt" the text ends in "OutFile out.txt: it is input file a.txt."
    case QF_INPUT_IS_OUT_FILE:
      snprintf(text, size, "%s%s: it is input file %s.\n", kOutFileRefused,
               status.detail != nullptr ? status.detail : "", name);
      return kExitFailure;
    case QF_RESULT_CANNOT_WRITE:
      text[0] = '\0';  // a result file's failure speaks on standard error only
      return kExitFailure;
    case QF_CANNOT_CREATE:
      snprintf(text, size, "Quillfinch: Can't create file %s \n", name);
      return kExitFailure;
    case QF_OUT_FILE_IN_USE:
      snprintf(text, size, "%s%s: it is in use by another run.\n", kOutFileRefused, name);
      return kExitFailure;
    // A detail for this code has to read as a predicate, such as "is not a file", because it
    // follows "it" here.
    case QF_OUT_FILE_NOT_A_FILE:
      snprintf(text, size, "%s%s: it %s.\n", kOutFileRefused, name,
               FailureReason(status, "is not a file"));
      return kExitFailure;
  }
  text[0] = '\0';
  return kExitFailure;
}

// The general standard-error line: the file, else the run, and the reason.
static void GeneralErrorLine(const qf_run_status& status, const char* name) {
  fprintf(stderr, "quillfinch: %s: %s\n", name[0] != '\0' ? name : "run", FailureReason(status, "failed"));
}

// The standard-error line of one of the front end's own failures; false
// when it has none of its own and takes the general form.
static bool RunErrorLine(const qf_run_status& status, const char* name) {
  switch (RunStatusCodeOf(status)) {
    case kRunTreeMethodRejected:
      fprintf(stderr, "quillfinch: TreeMethod: %s\n", FailureReason(status, "not one of y, Y, z, Z"));
      return true;
    case kRunOutFileIsRunFile:
      fprintf(stderr, "quillfinch: %s: OutFile is %s; name another OutFile\n", name,
              FailureReason(status, "another file of the run"));
      return true;
    case kRunLogCannotOpen:
    case kRunLogCannotWrite:
      return false;
  }
  return false;
}

// The arena-full line of a reduce's unit: the occurrences it stored of
// all of its occurrences, and the BufferSize that holds them, the used
// length extrapolated as a pass's is from its input bytes.
static void UnitArenaFullLine(const FailureScene& scene, const qf_pass_figures* pass) {
  NumberBuffer size, stored, all;
  fprintf(stderr, "quillfinch: %s: storage arena of %s KB full after %s of the unit's %s occurrences",
          scene.unit_where, FormatGrouped(size, static_cast<uint64_t>(pass->buffer_size_kb)),
          FormatGrouped(stored, scene.unit_stored), FormatGrouped(all, scene.unit_occurrences));
  if (scene.unit_stored > 0 && scene.unit_occurrences > scene.unit_stored) {
    double estimate = static_cast<double>(pass->used_length) * static_cast<double>(scene.unit_occurrences) /
                      static_cast<double>(scene.unit_stored) * kAdviceMargin;
    uint64_t kb = qf_arena_need_kb(static_cast<uint64_t>(estimate));
    fprintf(stderr, "; rerun with --buffer-size=auto, or a BufferSize of about %llu KB\n",
            static_cast<unsigned long long>(kb));
  } else {
    fprintf(stderr, "; rerun with --buffer-size=auto\n");
  }
}

// The standard-error line: "quillfinch: NAME: REASON".
static void ErrorLine(const qf_run_status& status, const FailureScene& scene) {
  const qf_pass_figures* pass = scene.pass;
  char where[64] = "";
  if (pass != nullptr) {
    snprintf(where, sizeof where, "pass %lu of %lu",
             static_cast<unsigned long>(pass->pass_index + 1),
             static_cast<unsigned long>(QF_PASS_COUNT));
  }
  const char* name = status.name != nullptr ? status.name : where;
  if (IsRunStatus(status)) {
    if (!RunErrorLine(status, name)) GeneralErrorLine(status, name);
    return;
  }
  NumberBuffer first, second;
  switch (status.code) {
    case QF_ARENA_FULL: {
      if (pass == nullptr) break;
      if (scene.unit_where != nullptr) {
        UnitArenaFullLine(scene, pass);
        return;
      }
      uint64_t read = pass->bytes_before_failure;
      uint64_t used = pass->used_length;
      fprintf(stderr, "quillfinch: %s: storage arena of %s KB full after %s of the pass's input bytes",
              where, FormatGrouped(first, static_cast<uint64_t>(pass->buffer_size_kb)),
              FormatGrouped(second, read));
      if (scene.input_bytes > 0 && read > 0) {
        // The arena fills about in proportion to the input read; a tenth
        // more leaves room for an uneven rest.
        double estimate = static_cast<double>(used) * static_cast<double>(scene.input_bytes) /
                          static_cast<double>(read) * kAdviceMargin;
        uint64_t kb = qf_arena_need_kb(static_cast<uint64_t>(estimate));
        fprintf(stderr, " of %s; rerun with --buffer-size=auto, or a BufferSize of about %llu KB\n",
                FormatGrouped(first, scene.input_bytes), static_cast<unsigned long long>(kb));
      } else {
        fprintf(stderr, "; rerun with --buffer-size=auto\n");
      }
      return;
    }
    case QF_ARENA_EXHAUSTED:
      if (pass == nullptr) break;
      fprintf(stderr, "quillfinch: %s: storage arena cannot grow past %s bytes: %s\n", where,
              FormatGrouped(first, pass->arena_size), FailureReason(status, "no more memory"));
      return;
    case QF_FILE_CHANGED:
      fprintf(stderr, "quillfinch: %s: changed during the run\n", name);
      return;
    case QF_OUT_FILE_IN_USE:
      fprintf(stderr, "quillfinch: %s: in use by another run\n", name);
      return;
    case QF_OUT_FILE_NOT_A_FILE:
      fprintf(stderr, "quillfinch: %s: %s\n", name, FailureReason(status, "not a file"));
      return;
    case QF_SWAP_IN_USE:
      fprintf(stderr, "quillfinch: %s: in use by another run\n", name);
      return;
    case QF_INPUT_IS_OUT_FILE:
      fprintf(stderr, "quillfinch: %s: input file is OutFile %s; name another OutFile\n", name,
              status.detail != nullptr ? status.detail : "");
      return;
    case QF_SEARCH_STACK_FULL:
    case QF_SHAKING_STACK_FULL:
      fprintf(stderr, "quillfinch: %s: B-tree deeper than the tree stack\n", where);
      return;
    case QF_ALLOCATION_DENIED:
      fprintf(stderr, "quillfinch: %s: %s\n", where[0] != '\0' ? where : "memory",
              FailureReason(status, "memory allocation denied"));
      return;
    default:
      break;
  }
  GeneralErrorLine(status, name);
}

// The order matters: console watching is switched off before anything is written, the log gets its
// arena report, then the console text goes out, and standard error comes last.
int ReportFailure(const qf_run_status& status, const FailureScene& scene) {
  // The failure decides the ending: a console that cannot take its message
  // no longer ends the run on its own.
  WatchConsoleWrites(nullptr);
  if (status.code == QF_ARENA_FULL || status.code == QF_ARENA_EXHAUSTED) {
    if (scene.console != nullptr && scene.pass != nullptr) {
      LogArenaFull(scene.console, &scene.pass->stats, scene.pass->arena_size,
                   scene.pass->buffer_size_kb);
    }
  }
  char text[8192];
  // Runs before the QF_OK test because it also supplies the exit code; for QF_OK that is kExitDone
  // and nothing is printed.
  int exit_code = ConsoleMessage(status, text, sizeof text);
  if (status.code == QF_OK) return exit_code;
  // A cancelled pass puts nothing on the console, but ErrorLine below still writes its line.
  if (status.code != QF_CANCELLED) SayOrPrint(scene.console, text);
  // Standard output may be buffered, so it is flushed first to keep the console text ahead of the
  // error line when both go to one terminal.
  fflush(stdout);
  ErrorLine(status, scene);
  return exit_code;
}
