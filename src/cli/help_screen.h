// Banner and help screen: the seven banner lines every run starts with, naming
// the tool, its building-block size and the fixed dimensions of this build, and
// the help screen of short notes and usage that a run with a wrong number of
// arguments shows instead of doing any work. Both print to standard output.
#ifndef QUILLFINCH_CLI_HELP_SCREEN_H
#define QUILLFINCH_CLI_HELP_SCREEN_H

// Prints the seven banner lines. Called first thing in every run.
void PrintBanner();

// Prints the 213 lines of notes and usage. Called when the argument count is
// not accepted; the caller then ends the process with exit code 1.
void PrintHelpScreen();

// The section on the options that --help shows after the help screen.
void PrintOptionsHelp();

// The one line of --version.
void PrintVersion();

#endif
