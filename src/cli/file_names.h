// Whether two names of the command line lead to one file: the file itself
// when both exist (device and inode, so links and other spellings of a path
// count as the same), and otherwise the directory entry each would be made
// as (its folder resolved, then its last component). A program checks with
// it that no file it writes is one of the files it reads or writes else.
#ifndef QUILLFINCH_CLI_FILE_NAMES_H
#define QUILLFINCH_CLI_FILE_NAMES_H

// True when the names a and b are one file, or would be made as one.
bool NamesSameFile(const char* a, const char* b);

#endif
