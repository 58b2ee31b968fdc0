// Insertion into the B-trees of order 3 (see tree_insert.h): a slot's first
// phrase as a new ROOT LEAF, a phrase added to a bottom LEAF with room, and
// the splits, from the bottom LEAF up the path the search left, that make
// room where a LEAF is full. Every LEAF is changed in the insertion's
// working copy and written back whole; a new LEAF is written from its start
// through the empty mark of its second key slot (kFreshLeafBytes of its width).
#include "store/tree_insert.h"

#include "store/tree_search.h"

// Every routine is built for both widths of record (store/leaf_format.h).
template <typename Layout>
using KeySlot = uint8_t[Layout::kKeySlotSize];

template <typename Layout>
static inline void CopyKey(uint8_t* to, const uint8_t* from) {
  memcpy(to, from, Layout::kKeySlotSize);
}

// Writes a new LEAF with one key and its first two children (0 for none):
// an arena kept from an earlier pass is not cleared, so every field that is
// read before it is written again gets its value here.
template <typename Layout>
static void WriteFreshLeaf(LeafStore* store, uint64_t offset, const uint8_t* key, uint64_t first,
                           uint64_t second) {
  LEAF leaf = {};
  CopyKey<Layout>(leaf + kKeySlot1, key);
  SetChildOffset(leaf, kFirstChild, first);
  SetChildOffset(leaf, kSecondChild, second);
  WriteBytes(store, offset, leaf, Layout::kFreshLeafBytes);
}

// The bottom LEAF has room: the phrase goes before or after its one key.
template <typename Layout>
static void InsertIntoRoomyLeaf(LeafStore* store, uint64_t offset, uint64_t child_field,
                                const uint8_t* record) {
  uint8_t* leaf_buffer = store->insertion.leaf;
  if (child_field == kFirstChild) {
    CopyKey<Layout>(leaf_buffer + Layout::kKeySlot2, leaf_buffer + kKeySlot1);
    CopyKey<Layout>(leaf_buffer + kKeySlot1, record);
    WriteLeaf<Layout>(store, offset, leaf_buffer);
  } else {
    WriteKeySlot<Layout>(store, offset, Layout::kKeySlot2, record);
  }
}

// The parent has room: it takes the promoted key and the new right LEAF.
template <typename Layout>
static void AbsorbIntoParent(LeafStore* store, uint64_t offset, uint64_t child_field,
                             const uint8_t* promoted, uint64_t right) {
  uint8_t* leaf_buffer = store->insertion.leaf;
  if (child_field == kFirstChild) {
    CopyKey<Layout>(leaf_buffer + Layout::kKeySlot2, leaf_buffer + kKeySlot1);
    CopyKey<Layout>(leaf_buffer + kKeySlot1, promoted);
    SetChildOffset(leaf_buffer, kThirdChild, ChildOffset(leaf_buffer, kSecondChild));
    SetChildOffset(leaf_buffer, kSecondChild, right);
  } else {
    CopyKey<Layout>(leaf_buffer + Layout::kKeySlot2, promoted);
    SetChildOffset(leaf_buffer, kThirdChild, right);
  }
  WriteLeaf<Layout>(store, offset, leaf_buffer);
}

// Splits the full inner LEAF in the store's LEAF buffer around the incoming key and
// right LEAF; the parent keeps the lower half and its stale third child, the
// split buffer becomes the new right LEAF, and promoted receives the key
// that goes up.
template <typename Layout>
static void SplitInnerLeaf(LeafStore* store, uint64_t child_field, const uint8_t* incoming,
                           uint64_t incoming_right, uint8_t* promoted) {
  uint8_t* leaf_buffer = store->insertion.leaf;
  uint8_t* split_buffer = store->insertion.split;
  KeySlot<Layout> old_key1, old_key2;
  CopyKey<Layout>(old_key1, leaf_buffer + kKeySlot1);
  CopyKey<Layout>(old_key2, leaf_buffer + Layout::kKeySlot2);
  uint64_t old_second = ChildOffset(leaf_buffer, kSecondChild);
  uint64_t old_third = ChildOffset(leaf_buffer, kThirdChild);

  memset(split_buffer, 0, Layout::kLeafSize);
  if (child_field == kFirstChild) {
    CopyKey<Layout>(leaf_buffer + kKeySlot1, incoming);
    SetChildOffset(leaf_buffer, kSecondChild, incoming_right);
    CopyKey<Layout>(promoted, old_key1);
    CopyKey<Layout>(split_buffer + kKeySlot1, old_key2);
    SetChildOffset(split_buffer, kFirstChild, old_second);
    SetChildOffset(split_buffer, kSecondChild, old_third);
  } else if (child_field == kSecondChild) {
    CopyKey<Layout>(promoted, incoming);
    CopyKey<Layout>(split_buffer + kKeySlot1, old_key2);
    SetChildOffset(split_buffer, kFirstChild, incoming_right);
    SetChildOffset(split_buffer, kSecondChild, old_third);
  } else {
    CopyKey<Layout>(promoted, old_key2);
    CopyKey<Layout>(split_buffer + kKeySlot1, incoming);
    SetChildOffset(split_buffer, kFirstChild, old_third);
    SetChildOffset(split_buffer, kSecondChild, incoming_right);
  }
  leaf_buffer[Layout::kKeySlot2] = 0;
}

template <typename Layout>
bool NewRootLeafOf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats) {
  if (!RoomForLeaf(store)) return false;
  uint64_t offset = TakeLeaf(store);
  WriteSlot(store, slot, offset);
  // Written as a new LEAF: an arena kept from an earlier pass is not cleared.
  // The counted record's count is 0 in a fresh LEAF; the files record's
  // key is the phrase record whole, with the file's ordinal and 1 file.
  LEAF leaf = {};
  memcpy(leaf + kKeySlot1, record, Layout::kCountsFiles ? Layout::kKeySlotSize : kPhraseLength);
  WriteBytes(store, offset, leaf, Layout::kFreshLeafBytes);
  stats->distinct_count++;
  return true;
}

template <typename Layout>
bool InsertPhraseOf(LeafStore* store, const uint8_t* record, uint32_t slot, uint32_t depth,
                  PassStats* stats) {
  uint8_t* leaf_buffer = store->insertion.leaf;
  const SearchEntry* path = store->stack.search;
  uint64_t split = path[depth - 1].leaf;
  uint64_t child_field = path[depth - 1].child_field;
  depth--;
  ReadLeaf<Layout>(store, split, leaf_buffer);
  stats->distinct_count++;

  if (KeySlotEmpty(leaf_buffer, Layout::kKeySlot2)) {
    InsertIntoRoomyLeaf<Layout>(store, split, child_field, record);
    return true;
  }

  // Bottom split: the smallest of the three keys stays, the largest moves
  // to a new right LEAF, the middle one goes up.
  if (!RoomForLeaf(store)) return false;
  uint64_t right = TakeLeaf(store);
  KeySlot<Layout> promoted, right_key;
  if (child_field == kFirstChild) {
    CopyKey<Layout>(promoted, leaf_buffer + kKeySlot1);
    CopyKey<Layout>(right_key, leaf_buffer + Layout::kKeySlot2);
    CopyKey<Layout>(leaf_buffer + kKeySlot1, record);
  } else if (child_field == kSecondChild) {
    CopyKey<Layout>(promoted, record);
    CopyKey<Layout>(right_key, leaf_buffer + Layout::kKeySlot2);
  } else {
    CopyKey<Layout>(promoted, leaf_buffer + Layout::kKeySlot2);
    CopyKey<Layout>(right_key, record);
  }
  leaf_buffer[Layout::kKeySlot2] = 0;
  WriteLeaf<Layout>(store, split, leaf_buffer);
  WriteFreshLeaf<Layout>(store, right, right_key, 0, 0);

  while (depth > 0) {
    uint64_t parent = path[depth - 1].leaf;
    child_field = path[depth - 1].child_field;
    depth--;
    ReadLeaf<Layout>(store, parent, leaf_buffer);
    if (KeySlotEmpty(leaf_buffer, Layout::kKeySlot2)) {
      AbsorbIntoParent<Layout>(store, parent, child_field, promoted, right);
      return true;
    }
    if (!RoomForLeaf(store)) return false;
    uint64_t incoming_right = right;
    right = TakeLeaf(store);
    KeySlot<Layout> incoming;
    CopyKey<Layout>(incoming, promoted);
    SplitInnerLeaf<Layout>(store, child_field, incoming, incoming_right, promoted);
    WriteLeaf<Layout>(store, parent, leaf_buffer);
    WriteLeaf<Layout>(store, right, store->insertion.split);
    split = parent;
  }

  // The root itself split: a new ROOT LEAF goes above it.
  if (!RoomForLeaf(store)) return false;
  uint64_t root = TakeLeaf(store);
  WriteFreshLeaf<Layout>(store, root, promoted, split, right);
  WriteSlot(store, slot, root);
  return true;
}

template <typename Layout>
bool StorePhraseOf(LeafStore* store, const uint8_t* record, uint32_t slot, PassStats* stats) {
  uint64_t root = ReadSlot(store, slot);
  if (root == 0) return NewRootLeafOf<Layout>(store, record, slot, stats);
  uint32_t depth;
  switch (SearchTreeOf<Layout>(store, record, root, stats, &depth)) {
    case kPhraseCounted: return true;
    case kPhraseMissing: return InsertPhraseOf<Layout>(store, record, slot, depth, stats);
    case kSearchFailed: break;
  }
  return false;
}

template bool NewRootLeafOf<CountLeaf>(LeafStore*, const uint8_t*, uint32_t, PassStats*);
template bool NewRootLeafOf<FilesLeaf>(LeafStore*, const uint8_t*, uint32_t, PassStats*);
template bool InsertPhraseOf<CountLeaf>(LeafStore*, const uint8_t*, uint32_t, uint32_t, PassStats*);
template bool InsertPhraseOf<FilesLeaf>(LeafStore*, const uint8_t*, uint32_t, uint32_t, PassStats*);
template bool StorePhraseOf<CountLeaf>(LeafStore*, const uint8_t*, uint32_t, PassStats*);
template bool StorePhraseOf<FilesLeaf>(LeafStore*, const uint8_t*, uint32_t, PassStats*);
