// Search with occurrence counting: walks the B-tree of one hash-table slot
// from its ROOT LEAF down, raising the count of a phrase it finds, and
// leaves the path on the tree stack for the insertion when it does not.
// The tree stack's storage also holds the shaking path of the output.
#ifndef QUILLFINCH_STORE_TREE_SEARCH_H
#define QUILLFINCH_STORE_TREE_SEARCH_H

#include <cstdint>
#include <cstring>

#include "common/pass_stats.h"
#include "store/leaf_store.h"

// -1, 0 or +1 as key sorts before, equal to or after phrase. Both are
// 96-character phrases, so one memory compare gives their text order. Keys
// of one tree mostly differ in their first characters, so those are
// compared first as one big-endian number.
inline int CompareKeys(const uint8_t* key, const uint8_t* phrase) {
  uint64_t key_head, phrase_head;
  memcpy(&key_head, key, sizeof key_head);
  memcpy(&phrase_head, phrase, sizeof phrase_head);
  if (key_head != phrase_head) {
    return __builtin_bswap64(key_head) > __builtin_bswap64(phrase_head) ? 1 : -1;
  }
  int order = memcmp(key + sizeof key_head, phrase + sizeof phrase_head,
                     kPhraseLength - sizeof key_head);
  return (order > 0) - (order < 0);
}

enum SearchOutcome {
  kPhraseCounted,  // found, and its count raised
  kPhraseMissing,  // not found: the path is on the store's tree stack
  kSearchFailed,   // the path outgrew the tree stack (the store's failure)
};

// Searches the tree at root for phrase (a phrase record of the store's
// width: its file fields count the file in the files record). When it is
// missing, the path is on the tree stack, *depth entries deep.
template <typename Layout>
SearchOutcome SearchTreeOf(LeafStore* store, const uint8_t* phrase, uint64_t root,
                           PassStats* stats, uint32_t* depth);
inline SearchOutcome SearchTree(LeafStore* store, const uint8_t* phrase, uint64_t root,
                                PassStats* stats, uint32_t* depth) {
  return store->counts_files ? SearchTreeOf<FilesLeaf>(store, phrase, root, stats, depth)
                             : SearchTreeOf<CountLeaf>(store, phrase, root, stats, depth);
}

#endif
