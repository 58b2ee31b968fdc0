// The run driver: the command line, the banner, the argument check, OutFile
// taken and emptied, and the passes over the same inputs, each of which
// sets up the store, reads every input file, shakes every tree into
// OutFile, reports and releases everything it set up. Passes may run side
// by side; their console text, log reports and OutFile lines come out as if
// they had run one after the other.
#ifndef QUILLFINCH_CLI_RUN_DRIVER_H
#define QUILLFINCH_CLI_RUN_DRIVER_H

// Runs the tool on the arguments of the process; returns the exit code.
int RunQuillfinch(int argc, char** argv);

#endif
