/*
 * Walks a B-tree in the arena without recursion, keeping the path from the root in the store's own
 * stack and the progress in the child offsets it zeroes. The public functions pick the LEAF layout
 * once, from the store's counts_files, and hand over to a template for it. Walking a tree uses up
 * its child links, so any measuring has to come before it.
 */
#include "output/tree_shaking.h"

#include "store/leaf_store.h"

// This order puts the rightmost subtree first in the output.
static const uint32_t kChildrenRightFirst[3] = {kThirdChild, kSecondChild, kFirstChild};

// The child to walk next, cleared in the arena; 0 when all are walked.
static uint64_t TakeNextChild(LeafStore* store, uint64_t offset) {
  const uint8_t* leaf = LeafAt(store, offset);
  for (uint32_t field : kChildrenRightFirst) {
    uint64_t child = ChildOffset(leaf, field);
    if (child != 0) {
      WriteChildOffset(store, offset, field, 0);
      return child;
    }
  }
  return 0;
}

// Key slot 1 lies at the same place in both layouts and is written untested; only slot 2 may be
// empty.
template <typename Layout>
static void WriteLeafKeys(const LeafStore* store, uint64_t offset, PhraseWriter* writer,
                          PassStats* stats) {
  const uint8_t* leaf = LeafAt(store, offset);
  WritePhraseLine(writer, leaf + kKeySlot1);
  stats->shake_count += 2;
  if (!KeySlotEmpty(leaf, Layout::kKeySlot2)) {
    WritePhraseLine(writer, leaf + Layout::kKeySlot2);
    stats->shake_count += 2;
  }
  stats->leaf_count++;
}

// With two keys in the root and three childless children, the path goes root, third child
// (written), root, second (written), root, first (written), then the root itself: four LEAFs,
// depth 2.
template <typename Layout>
static bool ShakeTreeOf(LeafStore* store, uint64_t root, PhraseWriter* writer, PassStats* stats) {
  uint64_t* path = store->stack.shaking;
  uint32_t depth = 0;
  uint64_t current = root;
  stats->tree_count++;
  for (;;) {
    // Descend along the rightmost child not yet walked.
    for (;;) {
      // Tested before the push, so a path of exactly kShakingPathEntries LEAFs still fits. A
      // failure already recorded is kept.
      if (depth == kShakingPathEntries) {
        if (IsOk(store->failure)) {
          store->failure = MakeStatus(kStatusShakingStackFull, nullptr, 0, nullptr);
        }
        return false;
      }
      path[depth++] = current;
      // A one-key LEAF's third child is stale: it is cleared, never walked.
      const uint8_t* leaf = LeafAt(store, current);
      // Must come before TakeNextChild, which would otherwise follow the stale offset. Once
      // cleared in the arena it needs no second test on the way up.
      if (KeySlotEmpty(leaf, Layout::kKeySlot2)) WriteChildOffset(store, current, kThirdChild, 0);
      PrefetchChildren(store, current);
      uint64_t child = TakeNextChild(store, current);
      if (child == 0) break;
      current = child;
    }
    // Ascend, writing every LEAF whose children are all walked.
    for (;;) {
      if (depth > stats->highest_stack_depth) stats->highest_stack_depth = depth;
      // A failure the store records during the walk does not stop it, but makes the result false
      // here.
      if (depth == 0) return IsOk(store->failure);
      current = path[--depth];
      uint64_t child = TakeNextChild(store, current);
      if (child != 0) {
        // The LEAF goes back on the path because it may have more children, and its keys must wait
        // for them.
        path[depth++] = current;
        current = child;
        break;
      }
      WriteLeafKeys<Layout>(store, current, writer, stats);
    }
  }
}

bool MeasureTree(LeafStore* store, uint64_t root, PassStats* stats) {
  stats->tree_count++;
  uint32_t depth = 0;
  // Following first children alone gives the full depth, as all bottom LEAFs are equally deep.
  for (uint64_t current = root; current != 0;
       current = ChildOffset(LeafAt(store, current), kFirstChild)) {
    if (depth == kShakingPathEntries) {
      if (IsOk(store->failure)) store->failure = MakeStatus(kStatusShakingStackFull, nullptr, 0, nullptr);
      return false;
    }
    depth++;
  }
  if (depth > stats->highest_stack_depth) stats->highest_stack_depth = depth;
  return IsOk(store->failure);
}

template <typename Layout>
static void CountArenaKeysOf(const LeafStore* store, PhraseWriter* writer, PassStats* stats) {
  uint64_t first = FirstLeafOffset(store);
  // LEAFs lie back to back, so the step is the layout's LEAF size; an arena without a whole LEAF
  // counts nothing.
  for (uint64_t offset = first; offset + Layout::kLeafSize <= store->next_free;
       offset += Layout::kLeafSize) {
    WriteLeafKeys<Layout>(store, offset, writer, stats);
  }
}

bool ShakeTree(LeafStore* store, uint64_t root, PhraseWriter* writer, PassStats* stats) {
  return store->counts_files ? ShakeTreeOf<FilesLeaf>(store, root, writer, stats)
                             : ShakeTreeOf<CountLeaf>(store, root, writer, stats);
}

void CountArenaKeys(const LeafStore* store, PhraseWriter* writer, PassStats* stats) {
  if (store->counts_files) {
    CountArenaKeysOf<FilesLeaf>(store, writer, stats);
  } else {
    CountArenaKeysOf<CountLeaf>(store, writer, stats);
  }
}
