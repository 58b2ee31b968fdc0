/*
 * Passes the command line unchanged to RunQuillfinch, whose result becomes the exit code.
 */
#include "run_driver.h"

int main(int argc, char** argv) { return RunQuillfinch(argc, argv); }
