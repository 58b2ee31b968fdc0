// The run driver: the command line, the banner, the argument check, OutFile
// taken and emptied, and the passes over the same inputs, each of which
// sets up the store, reads every input file, shakes every tree into
// OutFile, reports and releases everything it set up. Passes may run side
// by side; their console text, log reports and OutFile lines come out as if
// they had run one after the other.
#ifndef QUILLFINCH_CLI_RUN_DRIVER_H
#define QUILLFINCH_CLI_RUN_DRIVER_H

#include <string>

#include "quillfinch/quillfinch_run.h"

// Runs the tool on the arguments of the process; returns the exit code.
int RunQuillfinch(int argc, char** argv);

// Whether OutFile out is one of a run's other files: the log, the list
// in_file, the swap file (in swap mode) or the console, by name or by the
// file a name leads to; a status that names the one it is, or Ok.
qf_run_status OutFileRole(const char* out, const char* in_file, qf_storage_mode storage_mode);

// Appends a pass's log text to the log (made if missing).
qf_run_status AppendLog(const std::string& text);

#endif
