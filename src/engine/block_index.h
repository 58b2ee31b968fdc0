// The index of a map's distinct blocks (see shard_map.cpp): for every
// block met in the shard, its index in its unit's stream and the place of
// its bytes there, found from the block's bytes in about one look at a
// table that can be fetched ahead.
#ifndef QUILLFINCH_ENGINE_BLOCK_INDEX_H
#define QUILLFINCH_ENGINE_BLOCK_INDEX_H

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "common/page_memory.h"
#include "extract/block_window.h"
#include "output/run_file.h"

// The table never grows past 2^32 entries: a place is found from a tag's
// 32 bits.
constexpr unsigned kMostIndexBits = 32;
constexpr unsigned kIndexTagBits = 32;
constexpr uint64_t kIndexHashMix = UINT64_C(0x9E3779B97F4A7C15);
constexpr unsigned kIndexHashFold = 29;
// A place: the unit + 1 above kPlaceUnitShift, the offset of the block's
// bytes in the unit's stream below it; 0 marks an empty entry.
constexpr unsigned kPlaceUnitShift = 48;
constexpr uint64_t kPlaceOffsetMask = (UINT64_C(1) << kPlaceUnitShift) - 1;
constexpr uint64_t kNoPlace = 0;

// The hash of a block: its 48 bytes folded a word at a time.
inline uint64_t BlockHash(const uint8_t* block) {
  uint64_t hash = 0;
  for (int i = 0; i < BB; i += 8) {
    uint64_t word;
    memcpy(&word, block + i, sizeof word);
    hash = (hash ^ word) * kIndexHashMix;
    hash ^= hash >> kIndexHashFold;
  }
  return hash * kIndexHashMix;
}

// The distinct blocks of the shard and their indexes in their units'
// streams: an open-addressing table of 2^bits entries, each the block's
// tag (the upper 32 bits of its hash), its index and the place of its
// bytes in its unit's stream, whose NEW record holds them. A block's home
// entry is given by the top bits of its tag, so that a probe that meets
// another block's entry tells it apart by the tag alone, without reading
// bytes, and a growth places every entry again from its tag without
// reading any block: the table is in the order of its tags, and is copied
// to the doubled one front to back. It doubles when half full.
class BlockIndex {
 public:
  struct Entry {
    uint32_t tag;
    uint32_t index;
    uint64_t place;
  };

  // An empty index of 2^first_bits entries over streams, which Reserve
  // grows to 2^most_reserved_bits at most. May throw std::bad_alloc.
  BlockIndex(const std::vector<UnitStream>* streams, unsigned first_bits, unsigned most_reserved_bits)
      : streams_(streams), most_reserved_bits_(most_reserved_bits) {
    Resize(first_bits);
  }
  ~BlockIndex() { UnmapPages(table_, TableLength(bits_)); }
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;

  // Makes room for blocks more distinct blocks, as far as the most
  // reserved size allows, ahead of them. May throw std::bad_alloc.
  void Reserve(uint64_t blocks) {
    unsigned bits = bits_;
    while (bits < most_reserved_bits_ && (UINT64_C(1) << bits) < 2 * (count_ + blocks)) bits++;
    if (bits > bits_) Resize(bits);
  }

  // The distinct blocks held, and the table's entries.
  uint64_t count() const { return count_; }
  uint64_t size() const { return mask_ + 1; }

  // Fetches the home entry of the block of hash into the cache.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&table_[Home(Tag(hash))]); }

  // The entry of the block of hash, or the empty entry where it goes
  // (place kNoPlace).
  Entry* Probe(const uint8_t* block, uint64_t hash) {
    uint32_t tag = Tag(hash);
    for (uint64_t at = Home(tag);; at = (at + 1) & mask_) {
      Entry* entry = &table_[at];
      if (entry->place == kNoPlace) return entry;
      if (entry->tag == tag && memcmp(BytesAt(entry->place), block, BB) == 0) return entry;
    }
  }

  // Fills the empty entry Probe gave for the block of hash, whose index
  // is index and whose bytes are at offset of unit's stream. The entry
  // pointer is no longer valid afterwards. May throw std::bad_alloc.
  void Fill(Entry* entry, uint64_t hash, uint32_t index, uint32_t unit, uint64_t offset) {
    *entry = Entry{Tag(hash), index, (static_cast<uint64_t>(unit) + 1) << kPlaceUnitShift | offset};
    if (2 * ++count_ > mask_ + 1) Resize(bits_ + 1);
  }

 private:
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> (64 - kIndexTagBits)); }
  uint64_t Home(uint32_t tag) const { return tag >> (kIndexTagBits - bits_); }
  const uint8_t* BytesAt(uint64_t place) const {
    return (*streams_)[(place >> kPlaceUnitShift) - 1].bytes.data() + (place & kPlaceOffsetMask);
  }
  static size_t TableLength(unsigned bits) { return PageLength((size_t{1} << bits) * sizeof(Entry)); }
  void Resize(unsigned bits) {
    if (bits > kMostIndexBits) throw std::bad_alloc();
    Entry* grown = static_cast<Entry*>(MapPages(TableLength(bits)));
    if (grown == nullptr) throw std::bad_alloc();
    Entry* old = table_;
    unsigned old_bits = bits_;
    uint64_t old_size = table_ != nullptr ? mask_ + 1 : 0;
    table_ = grown;
    bits_ = bits;
    mask_ = (UINT64_C(1) << bits) - 1;
    for (uint64_t i = 0; i < old_size; i++) {
      if (old[i].place == kNoPlace) continue;
      uint64_t at = Home(old[i].tag);
      while (table_[at].place != kNoPlace) at = (at + 1) & mask_;
      table_[at] = old[i];
    }
    if (old != nullptr) UnmapPages(old, TableLength(old_bits));
  }

  const std::vector<UnitStream>* streams_;
  unsigned most_reserved_bits_;
  Entry* table_ = nullptr;
  unsigned bits_ = 0;
  uint64_t mask_ = 0;
  uint64_t count_ = 0;
};

#endif
