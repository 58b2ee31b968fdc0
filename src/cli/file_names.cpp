/*
 * Takes an identity of each name from stat and realpath and compares the two. Nothing is kept
 * between calls, so the answer holds for the file system as it stood during the call.
 */
#include "file_names.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

struct NamedFile {
  bool exists;
  dev_t device;
  ino_t inode;
  std::string entry;  // the resolved folder, "/", the last component
};

NamedFile IdentityOf(const char* name) {
  NamedFile identity;
  struct stat status;
  identity.exists = stat(name, &status) == 0;
  identity.device = identity.exists ? status.st_dev : 0;
  identity.inode = identity.exists ? status.st_ino : 0;
  std::string path = name;
  size_t slash = path.rfind('/');
  // "a/b" splits into "a" and "b", a bare "b" lies in ".", and "/b" keeps "/", as the text before
  // its slash is empty.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  identity.entry = realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) + "/" + last
                                                                  : path;
  return identity;
}

}  // namespace

bool NamesSameFile(const char* a, const char* b) {
  NamedFile first = IdentityOf(a);
  NamedFile second = IdentityOf(b);
  if (first.exists && second.exists) return first.device == second.device && first.inode == second.inode;
  return first.entry == second.entry;
}
