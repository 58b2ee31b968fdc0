// The number format moved to the front end (cli/number_format.h): the engine
// never formats a number for the console or the log. Tests that still name
// it by its former place in common/ reach it through this header, which only
// the test build sees, so that the engine cannot include it.
#ifndef QUILLFINCH_TESTS_FORWARDING_COMMON_NUMBER_FORMAT_H
#define QUILLFINCH_TESTS_FORWARDING_COMMON_NUMBER_FORMAT_H

#include "cli/number_format.h"

#endif
