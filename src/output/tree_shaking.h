// Tree shaking: at the end of a pass every tree is walked from its ROOT LEAF
// and written to OutFile, children from the right first and each LEAF's keys
// after its children. The walk is destructive: every child offset it follows
// is set to 0 in the arena, so the arena itself records how far it got.
//
// An output that nobody reads (/dev/null) needs the walk's figures but not
// its order: its keys are then counted, and tallied, in one pass over the
// arena in storage order, and each tree only measured. The figures are the
// walk's: every LEAF of the arena is in a tree, and a B-tree has all its
// bottom LEAFs at one depth, which is the longest path the walk holds.
#ifndef QUILLFINCH_OUTPUT_TREE_SHAKING_H
#define QUILLFINCH_OUTPUT_TREE_SHAKING_H

#include <cstdint>

#include "output/phrase_writer.h"
#include "common/pass_stats.h"
#include "store/leaf_store.h"

// Writes every key of the tree at root, counting the tree, its LEAFs, the
// shaking path's depth and the lines in the pass statistics. False when the
// shaking path outgrew the tree stack or a swap-file access failed (the
// store's failure says which); a failed write is the writer's to tell.
bool ShakeTree(LeafStore* store, uint64_t root, PhraseWriter* writer, PassStats* stats);

// Counts the tree at root and its depth in the pass statistics, as
// ShakeTree would, without walking or changing it. False when the depth
// outgrows the tree stack (the store's failure says so).
bool MeasureTree(LeafStore* store, uint64_t root, PassStats* stats);

// Hands every key of the arena, in storage order, to the writer (which
// forms no lines) and counts the LEAFs and lines as ShakeTree does.
void CountArenaKeys(const LeafStore* store, PhraseWriter* writer, PassStats* stats);

#endif
