// Insertion with LEAF splits, and the store's entry point for the phrases of
// the running pass. Insertion works up the path the search left on the tree
// stack: a bottom LEAF with room takes the phrase, a full LEAF splits and
// promotes its middle key, and a split root gets a new ROOT LEAF above it.
#ifndef QUILLFINCH_STORE_TREE_INSERT_H
#define QUILLFINCH_STORE_TREE_INSERT_H

#include <cstdint>

#include "common/pass_stats.h"
#include "store/leaf_store.h"

// The first phrase of an empty slot becomes a one-key ROOT LEAF: its three
// child offsets, its first key (the phrase's text, NUL, a count of 0) and
// the empty mark of its second key slot are written. The rest of the second
// key slot keeps whatever the arena held there (zero bytes in a fresh
// arena, a pass's leftovers in a kept one) and means nothing until a whole
// key is written into the slot. False when the arena has no room (the
// store's failure says why).
template <typename Layout>
bool NewRootLeafOf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats);

// Stores a phrase the search did not find; depth is the search path's.
// False when the arena has no room for a LEAF the insertion needs (the
// store's failure says why).
template <typename Layout>
bool InsertPhraseOf(LeafStore* store, const uint8_t* record, uint32_t slot, uint32_t depth,
                    PassStats* stats);

// Stores or counts one phrase record of the running pass in its slot's
// tree. False when it could not (the store's failure says why).
template <typename Layout>
bool StorePhraseOf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats);

// Each routine for the width of the store's records; a record is a key
// slot of that width (store/leaf_format.h). Callers that store many
// phrases choose the width once and call the routine of it.
inline bool NewRootLeaf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats) {
  return store->counts_files ? NewRootLeafOf<FilesLeaf>(store, record, slot, stats)
                             : NewRootLeafOf<CountLeaf>(store, record, slot, stats);
}
inline bool InsertPhrase(LeafStore* store, const uint8_t* record, uint32_t slot, uint32_t depth,
                         PassStats* stats) {
  return store->counts_files ? InsertPhraseOf<FilesLeaf>(store, record, slot, depth, stats)
                             : InsertPhraseOf<CountLeaf>(store, record, slot, depth, stats);
}
inline bool StorePhrase(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats) {
  return store->counts_files ? StorePhraseOf<FilesLeaf>(store, record, slot, stats)
                             : StorePhraseOf<CountLeaf>(store, record, slot, stats);
}

#endif
