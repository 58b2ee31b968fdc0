// What the files of the tool's part of the library share (see
// run_bridge.cpp): an engine status in the header's form.
#ifndef QUILLFINCH_API_RUN_BRIDGE_H
#define QUILLFINCH_API_RUN_BRIDGE_H

#ifndef QF_STATIC_LINKING_ONLY
#define QF_STATIC_LINKING_ONLY 1
#endif
#include "quillfinch/quillfinch_run.h"

#include "common/status.h"
#include "output/block_tally.h"

// A run-level tally of the header is the engine's tally itself.
struct qf_tally {
  BlockTally tally;
};

// The header's status of an engine status: the code passes unchanged, the
// name and detail point where the engine's do.
qf_run_status StatusOut(const Status& status);

#endif
