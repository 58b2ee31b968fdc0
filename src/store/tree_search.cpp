// The search with occurrence counting (see tree_search.h): one walk from
// the ROOT LEAF down, two key comparisons at most per LEAF, the attempt
// count kept as the comparisons go, and the path pushed on the tree stack.
#include "store/tree_search.h"

// Raises the stored count of the key at key_field of the LEAF at offset (as
// read into leaf) by one, saturating at the limit. In the files record, a
// phrase of a file other than the key's last one adds that file: the key
// takes the file's ordinal and one more file, up to the limit; a file's
// repeated listing (kRepeatedListing) adds none.
template <typename Layout>
static void CountAgain(LeafStore* store, uint64_t offset, const uint8_t* leaf, uint32_t key_field,
                       const uint8_t* phrase) {
  const uint8_t* key = leaf + key_field;
  if (Layout::kCountsFiles) {
    uint32_t file = DecodeLittleEndian<uint32_t>(phrase + kLastFileField);
    if (file != kRepeatedListing && file != DecodeLittleEndian<uint32_t>(key + kLastFileField)) {
      uint32_t files = KeyFiles(key);
      uint8_t fields[2 * kCountFieldSize];
      EncodeLittleEndian<uint32_t>(fields, file);
      EncodeLittleEndian<uint32_t>(fields + kCountFieldSize, files < kFilesLimit ? files + 1 : files);
      WriteBytes(store, offset + key_field + kLastFileField, fields, sizeof fields);
    }
  }
  uint32_t value = KeyCount(leaf, key_field);
  if (value >= kCountLimit) return;
  uint8_t count[kCountFieldSize];
  EncodeLittleEndian<uint32_t>(count, value + 1);
  WriteBytes(store, offset + key_field + kKeyCountField, count, kCountFieldSize);
}

template <typename Layout>
SearchOutcome SearchTreeOf(LeafStore* store, const uint8_t* phrase, uint64_t root, PassStats* stats,
                         uint32_t* depth) {
  SearchEntry* path = store->stack.search;
  uint32_t entries = 0;
  uint64_t current = root;
  for (;;) {
    const uint8_t* leaf = LeafAt(store, current);
    uint32_t child_field;
    int order = CompareKeys(leaf + kKeySlot1, phrase);
    if (order == 0) {
      CountAgain<Layout>(store, current, leaf, kKeySlot1, phrase);
      return kPhraseCounted;
    }
    if (order > 0) {
      child_field = kFirstChild;
      stats->attempt_count += 1;
    } else if (KeySlotEmpty(leaf, Layout::kKeySlot2)) {
      child_field = kSecondChild;
      stats->attempt_count += 1;
    } else {
      order = CompareKeys(leaf + Layout::kKeySlot2, phrase);
      if (order == 0) {
        stats->attempt_count += 1;
        CountAgain<Layout>(store, current, leaf, Layout::kKeySlot2, phrase);
        return kPhraseCounted;
      }
      child_field = order > 0 ? kSecondChild : kThirdChild;
      stats->attempt_count += 2;
    }
    if (entries == kSearchStackEntries) {
      if (IsOk(store->failure)) store->failure = MakeStatus(kStatusSearchStackFull, nullptr, 0, nullptr);
      return kSearchFailed;
    }
    path[entries].leaf = current;
    path[entries].child_field = child_field;
    entries++;
    current = ChildOffset(leaf, child_field);
    if (current == 0) {
      stats->attempt_count -= 1;
      *depth = entries;
      return kPhraseMissing;
    }
  }
}

template SearchOutcome SearchTreeOf<CountLeaf>(LeafStore*, const uint8_t*, uint64_t, PassStats*, uint32_t*);
template SearchOutcome SearchTreeOf<FilesLeaf>(LeafStore*, const uint8_t*, uint64_t, PassStats*, uint32_t*);
