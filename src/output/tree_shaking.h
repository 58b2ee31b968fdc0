// Tree shaking: at the end of a pass every tree is walked from its ROOT LEAF
// and written to OutFile, children from the right first and each LEAF's keys
// after its children. The walk is destructive: every child offset it follows
// is set to 0 in the arena, so the arena itself records how far it got.
#ifndef QUILLFINCH_OUTPUT_TREE_SHAKING_H
#define QUILLFINCH_OUTPUT_TREE_SHAKING_H

#include <cstdint>

#include "output/phrase_writer.h"
#include "run/run_report.h"
#include "store/leaf_store.h"

// Writes every key of the tree at root, counting the tree, its LEAFs, the
// shaking path's depth and the lines in the pass statistics.
void ShakeTree(LeafStore* store, uint64_t root, PhraseWriter* writer, PassStats* stats);

#endif
