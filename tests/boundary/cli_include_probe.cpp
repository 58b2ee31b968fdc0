// A source that sees what the front end's sources see (tests/boundary's
// CMakeLists.txt gives it the front end's include path and libraries): it
// builds when it names the library's headers and the front end's own, and
// must not build when it also names one of the engine's headers
// (QUILLFINCH_PROBE_HEADER), since the front end is built against
// include/ alone.
#include "quillfinch/quillfinch_run.h"
#include "run_options.h"
#ifdef QUILLFINCH_PROBE_HEADER
#include QUILLFINCH_PROBE_HEADER
#endif

int main() { return QF_PASS_COUNT > 0 && kMaxThreads > 0 ? 0 : 1; }
