#include "store/tree_search.h"

#include "run/run_failure.h"

TreeStack tree_stack;

// Raises a stored count by one, saturating at the limit.
static void CountAgain(LeafStore* store, uint64_t offset, uint32_t key_field) {
  uint8_t* count = store->arena_base + offset + key_field + kKeyCountField;
  uint32_t value = DecodeLittleEndian<uint32_t>(count);
  if (value < kCountLimit) EncodeLittleEndian<uint32_t>(count, value + 1);
}

bool SearchTree(LeafStore* store, const uint8_t* phrase, uint64_t root, PassStats* stats,
                uint32_t* depth) {
  uint32_t entries = 0;
  uint64_t current = root;
  for (;;) {
    const uint8_t* leaf = LeafAt(store, current);
    uint32_t child_field;
    int order = CompareKeys(leaf + kKeySlot1, phrase);
    if (order == 0) {
      CountAgain(store, current, kKeySlot1);
      return true;
    }
    if (order > 0) {
      child_field = kFirstChild;
      stats->attempt_count += 1;
    } else if (KeySlotEmpty(leaf, kKeySlot2)) {
      child_field = kSecondChild;
      stats->attempt_count += 1;
    } else {
      order = CompareKeys(leaf + kKeySlot2, phrase);
      if (order == 0) {
        stats->attempt_count += 1;
        CountAgain(store, current, kKeySlot2);
        return true;
      }
      child_field = order > 0 ? kSecondChild : kThirdChild;
      stats->attempt_count += 2;
    }
    if (entries == kSearchStackEntries) {
      FailRun(kExitStackOverflow, "\nQuillfinch: Failure! 'B-tree order 3' simulated stack overflow!\n");
    }
    tree_stack.search[entries].leaf = current;
    tree_stack.search[entries].child_field = child_field;
    entries++;
    current = ChildOffset(leaf, child_field);
    if (current == 0) {
      stats->attempt_count -= 1;
      *depth = entries;
      return false;
    }
  }
}
