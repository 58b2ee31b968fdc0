// How many passes of a run fit at once: in memory mode only, no more than
// asked for or than there are passes, and no more than the memory available
// (MemAvailable) and the address space left under RLIMIT_AS hold, each pass
// counted with its arena (a self-sizing one at its first step), its share
// of the hash table and its state, and, under a limit, its thread's stack
// and allocator heap.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>

#include "engine/run_state.h"

// What a running pass needs beyond its arena: its share of the hash table
// and its state.
constexpr uint64_t kPassOverheadBytes = UINT64_C(8) << 20;
// The address space a running pass maps beyond its arena: the whole hash
// table, its state, and this for its tally, console text and smaller blocks.
constexpr uint64_t kPassAddressSlack = UINT64_C(4) << 20;
// Under an address-space limit a worker's stack is this large (its deepest
// frames take a few KB), and all threads share one allocator arena; where
// they cannot, each thread maps an allocator heap of this size.
constexpr size_t kLimitedWorkerStack = size_t(256) << 10;
constexpr uint64_t kThreadHeapBytes = UINT64_C(64) << 20;

// Under an address-space limit every thread's mappings count: workers get
// small stacks, and all threads share one allocator arena instead of
// mapping a heap each (the GNU C library's allocator does that). Sets
// run->shared_heap.
void PrepareRunThreads(EngineRun* run) {
#ifdef __GLIBC__
  run->shared_heap = false;
#else
  run->shared_heap = true;
#endif
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
#ifdef __GLIBC__
  run->shared_heap = mallopt(M_ARENA_MAX, 1) == 1;
#endif
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kLimitedWorkerStack) == 0) {
    pthread_setattr_default_np(&attributes);
  }
  pthread_attr_destroy(&attributes);
}

// The address space a new thread maps: its stack and guard page, and its
// allocator heap unless the threads share one.
static uint64_t ThreadAddressCost(const EngineRun* run) {
  size_t stack = size_t(8) << 20;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return stack + page + (run->shared_heap ? 0 : kThreadHeapBytes);
}

// The address space a wave maps while it reads: its state and its ring.
static uint64_t WaveAddressCost() {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t bytes = sizeof(PassWave) + uint64_t(kWaveRingEntries) * sizeof(WaveEntry);
  return (bytes + page - 1) / page * page;
}

// The address space a running pass maps beyond its arena.
static uint64_t PassAddressOverhead() { return kHashBlockBytes + sizeof(PassState) + kPassAddressSlack; }

// What the process may still map under its address-space limit: the limit
// less what it maps already; kNoAddressSpaceLimit without a limit.
static uint64_t AddressSpaceLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoAddressSpaceLimit;
  uint64_t mapped = 0;
  FILE* status = fopen("/proc/self/status", "r");
  if (status != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr) {
      unsigned long long value;
      if (sscanf(line, "VmSize: %llu kB", &value) == 1) mapped = value * 1024;
    }
    fclose(status);
  }
  uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > mapped ? cap - mapped : 0;
}

static uint64_t MemoryAvailable() {
  FILE* info = fopen("/proc/meminfo", "r");
  uint64_t kb = 0;
  if (info != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, info) != nullptr) {
      unsigned long long value;
      if (sscanf(line, "MemAvailable: %llu kB", &value) == 1) kb = value;
    }
    fclose(info);
  }
  if (kb == 0) {
    return static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  return kb * 1024;
}

// How many passes run at once: as asked, in memory mode only, no more than
// there are passes, and no more than the memory available and the address
// space left hold. A self-sizing arena counts at its starting size.
static uint32_t PassesAtOnce(EngineRun* run, uint64_t available, uint64_t address_left) {
  const RunConfig& config = run->config;
  uint32_t threads = config.threads;
  if (threads == 0) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    threads = cores > 0 ? static_cast<uint32_t>(cores) : 1;
  }
  if (config.storage_mode != kMemoryMode) threads = 1;
  if (threads > run->jobs.size()) threads = static_cast<uint32_t>(run->jobs.size());
  if (threads <= 1) return threads < 1 ? 1 : threads;
  int32_t arena_kb = config.self_sizing ? kMinBufferSizeKb : config.buffer_size_kb;
  uint64_t arena = static_cast<uint64_t>(arena_kb) * 1024 + kMemoryArenaOverhead;
  uint64_t fit = available / (arena + kPassOverheadBytes);
  bool address_binds = false;
  if (address_left != kNoAddressSpaceLimit) {
    uint64_t fit_address = address_left / (arena + PassAddressOverhead() + ThreadAddressCost(run));
    address_binds = fit_address < fit;
    if (address_binds) fit = fit_address;
  }
  if (fit < threads) {
    uint32_t chosen = fit < 1 ? 1 : static_cast<uint32_t>(fit);
    RunEvent event = {};
    event.kind = kRunFewerPasses;
    event.value = chosen;
    event.asked = threads;
    event.reason = address_binds ? kFewerForAddressSpace : kFewerForMemory;
    event.arena_kb = arena_kb;
    event.megabytes = (address_binds ? address_left : available) >> 20;
    TellRun(run, event);
    threads = chosen;
  }
  return threads;
}

uint32_t SizeRun(EngineRun* run) {
  uint64_t available = MemoryAvailable();
  uint64_t address_left = AddressSpaceLeft();
  uint32_t threads = PassesAtOnce(run, available, address_left);
  // Each worker that holds memory keeps back its pass's share of the
  // budget. Under a limit, the address space that the most threads a run
  // can have map for themselves (a thread per pass and the one that leads
  // the waves) and a wave's ring are kept back as well, whatever their
  // number, so that one pass alone may grow as far at every thread count.
  run->budget.available.store(available);
  run->memory_reserve = kPassOverheadBytes;
  run->address_reserve = PassAddressOverhead();
  uint64_t threads_cost = (kPassCount + 1) * ThreadAddressCost(run) + WaveAddressCost();
  run->budget.address_space.store(address_left == kNoAddressSpaceLimit ? kNoAddressSpaceLimit
                                  : address_left > threads_cost ? address_left - threads_cost
                                                                : 0);
  run->allowed = threads;
  return threads;
}
