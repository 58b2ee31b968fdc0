// The run's own files as the front end sees them: the log, which every
// task of the tool appends its reports to, and OutFile's place among the
// run's other files, which a run and a reduce refuse alike. Both drivers
// (run_driver.cpp, map_reduce_driver.cpp) use these; neither calls the
// other for them.
#ifndef QUILLFINCH_CLI_RUN_FILES_H
#define QUILLFINCH_CLI_RUN_FILES_H

#include <string>

#include "quillfinch/quillfinch_run.h"

// Whether OutFile out is one of a run's other files: the log, the list
// in_file, the swap file (in swap mode) or the console, by name or by the
// file a name leads to; a status that names the one it is, or Ok.
qf_run_status OutFileRole(const char* out, const char* in_file, qf_storage_mode storage_mode);

// Appends a pass's log text to the log (made if missing).
qf_run_status AppendLog(const std::string& text);

#endif
