// A text the build embeds in the program from a file of the source tree
// (cmake/embed_text.cmake): the help screen and the options' section, whose
// files the tests read too, so that what the program prints and what the
// tests expect have one source.
#ifndef QUILLFINCH_CLI_EMBEDDED_TEXT_H
#define QUILLFINCH_CLI_EMBEDDED_TEXT_H

#include <cstddef>

struct EmbeddedText {
  const char* bytes;  // the file's bytes, a NUL after them
  size_t size;        // bytes of the file, the NUL not counted
};

// src/cli/text/help_screen.txt: the 213 lines of notes and usage.
extern const EmbeddedText kHelpScreenText;
// src/cli/text/options_help.txt: the section on the options --help adds.
extern const EmbeddedText kOptionsHelpText;

#endif
