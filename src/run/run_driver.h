// The run driver: the banner, the argument check, and the 32 passes over the
// same inputs, each of which sets up the store, reads every input file,
// shakes every tree into OutFile, reports and releases everything it set up.
#ifndef QUILLFINCH_RUN_RUN_DRIVER_H
#define QUILLFINCH_RUN_RUN_DRIVER_H

// Runs the tool on the arguments of the process; returns the exit code.
int RunQuillfinch(int argc, char** argv);

#endif
