// The version of the tool and its companions, from the one place it is set:
// the project's version in CMakeLists.txt, handed to the compiler.
#ifndef QUILLFINCH_COMMON_VERSION_H
#define QUILLFINCH_COMMON_VERSION_H

#ifndef QUILLFINCH_VERSION
#error "QUILLFINCH_VERSION is set by the build (CMakeLists.txt)"
#endif

constexpr char kQuillfinchVersion[] = QUILLFINCH_VERSION;

#endif
