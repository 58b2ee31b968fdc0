// Tree shaking: at the end of a pass every tree is walked from its ROOT LEAF
// and written to OutFile, children from the right first and each LEAF's keys
// after its children. The walk is destructive: every child offset it follows
// is set to 0 in the arena, so the arena itself records how far it got.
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

#endif
