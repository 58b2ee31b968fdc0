// The map of one shard (see map_reduce.h): the list read once, the
// shard's files (or the byte range of one file) streamed in blocks of
// kInputBlock bytes with the BB - 1 bytes carried over, every window hashed
// once as a wave's feed hashes it, and handed to its unit's stream.
//
// Every file is opened and checked as a pass checks it (input_checks.h):
// not the run file being written, the ledger's identity, at its end as
// measured. Where the run counts files, the files the list names before
// the shard are opened (not read) too, so that the shard's files take the
// file ordinals of a single run, and a file listed again takes the
// repeated listing's.
//
// The shard's blocks are indexed in one open-addressing table owned by the
// map (BlockIndex): a block belongs to one unit, so its index is that of
// its unit's stream. An entry holds a tag of the block's hash, its index
// and the place of its bytes in its stream's NEW record, so that most
// windows cost one look at the table, fetched ahead of its probe; the
// table is made ready for a file's windows before the file is read, and
// doubles when half full. The streams stay in memory until the run file
// is written at the end: the map takes about the run file's size and
// 32 to 64 bytes per distinct block of the shard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/block_index.h"
#include "engine/input_checks.h"
#include "engine/map_reduce.h"
#include "extract/block_hash.h"

// The index's first size and the most it is given ahead of a file's
// windows, in bits of its entries.
constexpr unsigned kFirstIndexBits = 16;
constexpr unsigned kMostReservedBits = 23;
// How many windows ahead of the one probed a window's entry is fetched.
constexpr size_t kPrefetchDistance = 16;

void UnitSlots(uint32_t slot_split, uint32_t unit, uint32_t* first, uint32_t* end) {
  uint32_t range_slots = kSlotsPerPass / slot_split;
  *first = (unit / slot_split) * kSlotsPerPass + (unit % slot_split) * range_slots;
  *end = *first + range_slots;
}

// What the map works with.
struct MapState {
  const MapConfig* config;
  WrittenFile run_file;
  FileLedger ledger;
  FileOrdinals ordinals;
  RunFileHeader header;
  std::vector<UnitStream> streams;
  std::unique_ptr<BlockIndex> index;
  uint32_t range_slots;   // slots of a unit
  uint32_t file_ordinal;  // of the file being read
  ListParser parser;
  HashScratch hash;
  uint32_t slots[kHashBatch];
  uint32_t unselected[kHashBatch];
  uint64_t hashes[kHashBatch];
  uint8_t list_block[kListBlock];
  uint8_t input_buffer[kCarriedBytes + kInputBlock];
};

// Hands count windows, window k at windows + k with slot slots[k], to their
// units' streams. The windows are hashed first, and each window's home
// entry is fetched kPrefetchDistance windows ahead of its probe.
static void StreamWindows(MapState* map, const uint8_t* windows, size_t count) {
  const uint32_t split = map->config->slot_split;
  const bool counts_files = map->config->counts_files;
  BlockIndex* index = map->index.get();
  uint64_t* hashes = map->hashes;
  for (size_t k = 0; k < count; k++) hashes[k] = BlockHash(windows + k);
  for (size_t k = 0; k < count && k < kPrefetchDistance; k++) index->Prefetch(hashes[k]);
  for (size_t k = 0; k < count; k++) {
    if (k + kPrefetchDistance < count) index->Prefetch(hashes[k + kPrefetchDistance]);
    uint32_t slot = map->slots[k];
    uint32_t in_pass = slot & (kSlotsPerPass - 1);
    uint32_t unit = PassOfSlot(slot) * split + in_pass / map->range_slots;
    UnitStream* stream = &map->streams[unit];
    if (counts_files && (!stream->file_written || stream->last_file != map->file_ordinal)) {
      AppendFileRecord(stream, map->file_ordinal);
    }
    BlockIndex::Entry* entry = index->Probe(windows + k, hashes[k]);
    if (entry->place != kNoPlace) {
      AppendAgainRecord(stream, entry->index);
    } else {
      uint32_t fresh_index = stream->next_index;
      size_t offset = AppendNewRecord(stream, in_pass % map->range_slots, windows + k);
      index->Fill(entry, hashes[k], fresh_index, unit, offset);
    }
  }
}

// Reads bytes from..to - 1 of the open file from its position and streams
// the windows that end in them with the bytes before from that they need
// (the file is at position read_from).
static Status StreamRange(MapState* map, const InputFile* file, const char* name,
                          uint64_t length) {
  uint8_t* buffer = map->input_buffer;
  size_t carried = 0;
  uint64_t remaining = length;
  while (remaining > 0) {
    size_t block = remaining < kInputBlock ? static_cast<size_t>(remaining) : kInputBlock;
    Status read = ReadExactly(file->descriptor, name, file->size, buffer + carried, block);
    if (!IsOk(read)) return read;
    remaining -= block;
    size_t held = carried + block;
    if (held > kCarriedBytes) {
      size_t windows = held - kCarriedBytes;
      for (size_t base = 0; base < windows; base += kHashBatch) {
        size_t count = windows - base < kHashBatch ? windows - base : kHashBatch;
        // No window belongs to pass kPassCount: only the slots are wanted.
        HashAndSelectWindows(buffer + base, count, kPassCount, map->slots, map->unselected,
                             &map->hash);
        StreamWindows(map, buffer + base, count);
      }
    }
    size_t keep = held < kCarriedBytes ? held : kCarriedBytes;
    memmove(buffer, buffer + held - keep, keep);
    carried = keep;
  }
  return OkStatus();
}

// Opens the listed file name and checks it as a pass does; its ordinal
// taken.
static Status OpenListed(MapState* map, const char* name, InputFile* file) {
  Status status = OpenInputFile(name, file);
  if (IsOk(status)) status = CheckNotOutFile(map->run_file, name, file->identity);
  if (IsOk(status)) status = CheckFileIdentity(&map->ledger, name, file->identity);
  if (!IsOk(status)) {
    CloseInputFile(file);
    return status;
  }
  map->file_ordinal = TakeFileOrdinal(&map->ordinals, file->identity);
  return OkStatus();
}

// The shard's part of the file of list entry: all of it, or its range.
static Status MapFile(MapState* map, const char* name) {
  const MapConfig* config = map->config;
  InputFile file;
  Status status = OpenListed(map, name, &file);
  if (!IsOk(status)) return status;
  uint64_t from = config->ranged ? config->range_from : 0;
  uint64_t to = config->ranged && config->range_to < file.size ? config->range_to : file.size;
  if (config->ranged && from >= to) {
    CloseInputFile(&file);
    return MakeStatus(kStatusCannotOpen, name, 0, "the shard's byte range holds no byte of it");
  }
  uint64_t read_from = from > kCarriedBytes ? from - kCarriedBytes : 0;
  uint64_t first_end = from > kCarriedBytes ? from : kCarriedBytes;
  if (to > first_end) map->header.windows += to - first_end;
  if (from == 0) {
    map->header.bytes += file.size;
    map->header.files++;
  }
  // A shard's windows are at most its bytes: the index is made ready for
  // as many distinct blocks before they come.
  if (to > first_end) map->index->Reserve(to - first_end);
  if (to > read_from && lseek(file.descriptor, static_cast<off_t>(read_from), SEEK_SET) < 0) {
    status = MakeStatus(kStatusCannotRead, name, errno, "seek failed");
  }
  if (IsOk(status) && to > read_from) status = StreamRange(map, &file, name, to - read_from);
  if (IsOk(status)) status = CheckAtEnd(&file, name);
  if (IsOk(status) && config->ranged && to == file.size) map->header.end = {config->first_entry + 1, 0};
  if (IsOk(status) && config->ranged && to < file.size) map->header.end = {config->first_entry, to};
  CloseInputFile(&file);
  return status;
}

// Reads the list, the files before the shard (opened only, for their
// ordinals, where files are counted) and the shard's.
static Status MapList(MapState* map, InputFile* list) {
  const MapConfig* config = map->config;
  const char* list_name = config->in_file;
  ResetListParser(&map->parser);
  ResetFileOrdinals(&map->ordinals);
  uint64_t entry = 0;
  uint32_t remaining = static_cast<uint32_t>(list->size);
  while (remaining > 0) {
    size_t wanted = remaining < kListBlock ? remaining : kListBlock;
    Status read = ReadExactly(list->descriptor, list_name, list->size, map->list_block, wanted);
    if (!IsOk(read)) return read;
    for (size_t i = 0; i < wanted; i++) {
      if (!FeedListByte(&map->parser, map->list_block[i])) continue;
      const char* name = map->parser.name;
      Status status = OkStatus();
      if (entry >= config->first_entry && entry <= config->last_entry) {
        status = MapFile(map, name);
      } else if (entry < config->first_entry && config->counts_files) {
        InputFile file;
        status = OpenListed(map, name, &file);
        CloseInputFile(&file);
      }
      if (!IsOk(status)) return status;
      entry++;
    }
    remaining -= static_cast<uint32_t>(wanted);
  }
  Status end = CheckAtEnd(list, list_name);
  if (!IsOk(end)) return end;
  // A list of no entries has one shard, 0-0: the whole list, no window.
  if (entry == 0 && config->first_entry == 0 && config->last_entry == 0 && !config->ranged) {
    map->header.end = {0, 0};
  } else if (config->last_entry >= entry) {
    return MakeStatus(kStatusCannotOpen, list_name, 0, "the shard names an entry past the list's end");
  }
  map->header.list_entries = entry;
  return OkStatus();
}

static Status WriteRun(MapState* map, int descriptor) {
  const char* name = map->config->run_file;
  if (ftruncate(descriptor, 0) != 0 || lseek(descriptor, 0, SEEK_SET) < 0) {
    return MakeStatus(kStatusCannotWrite, name, errno, nullptr);
  }
  Status written = WriteRunFile(descriptor, name, map->header, map->streams);
  if (!IsOk(written)) return written;
  if (fsync(descriptor) != 0 && errno != EINVAL) return MakeStatus(kStatusCannotWrite, name, errno, nullptr);
  return OkStatus();
}

static Status MapShardWith(MapState* map, int run_descriptor) {
  const MapConfig* config = map->config;
  InputFile list;
  Status status = OpenInputFile(config->in_file, &list);
  if (IsOk(status)) status = CheckNotOutFile(map->run_file, config->in_file, list.identity);
  if (IsOk(status)) status = CheckFileIdentity(&map->ledger, config->in_file, list.identity);
  if (IsOk(status)) status = MapList(map, &list);
  CloseInputFile(&list);
  if (IsOk(status)) status = WriteRun(map, run_descriptor);
  return status;
}

Status MapShard(const MapConfig* config, char* failed_name) {
  if (config->slot_split == 0 || config->slot_split > kMaxSlotSplit ||
      (config->slot_split & (config->slot_split - 1)) != 0 || config->first_entry > config->last_entry ||
      (config->ranged && (config->first_entry != config->last_entry || config->range_from >= config->range_to))) {
    return MakeStatus(kStatusCannotOpen, config->run_file, EINVAL, "the shard is empty");
  }
  std::unique_ptr<MapState> map(new (std::nothrow) MapState);
  if (!map) return MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
  int descriptor = open(config->run_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return MakeStatus(kStatusCannotCreate, config->run_file, errno, nullptr);
  struct stat identity;
  if (fstat(descriptor, &identity) != 0) {
    close(descriptor);
    return MakeStatus(kStatusCannotCreate, config->run_file, errno, nullptr);
  }
  map->config = config;
  map->run_file = {true, static_cast<uint64_t>(identity.st_dev), static_cast<uint64_t>(identity.st_ino),
                   config->run_file};
  map->header = {};
  map->header.flags = config->counts_files ? kRunFlagCountsFiles : 0;
  map->header.slot_split = config->slot_split;
  map->header.start = {config->first_entry, config->ranged ? config->range_from : 0};
  map->header.end = {config->last_entry + 1, 0};
  map->range_slots = kSlotsPerPass / config->slot_split;
  map->file_ordinal = kRepeatedListing;
  Status status;
  try {
    map->streams.resize(RunUnitCount(config->slot_split));
    map->index.reset(new BlockIndex(&map->streams, kFirstIndexBits, kMostReservedBits));
    status = MapShardWith(map.get(), descriptor);
  } catch (const std::bad_alloc&) {
    status = MakeStatus(kStatusAllocationDenied, nullptr, ENOMEM, nullptr);
  }
  if (close(descriptor) != 0 && IsOk(status)) {
    status = MakeStatus(kStatusCannotWrite, config->run_file, errno, nullptr);
  }
  if (status.name == map->parser.name) {
    memcpy(failed_name, map->parser.name, sizeof map->parser.name);
    status.name = failed_name;
  }
  return status;
}
