#include "common/workspace.hpp"

#include "common/errors.hpp"
#include "common/huge_pages.hpp"
#include "common/mapping_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>

namespace radiredide {
namespace {

// A mapping shorter than a huge page is rounded up to this granule, so that
// slots of nearly equal sizes share the cached mappings.
constexpr std::size_t kMapGranule = std::size_t{64} << 10;
// The alignment of a small slot: Kokkos's own for host allocations.
constexpr std::align_val_t kSlotAlign{64};

bool mapped(std::size_t bytes) { return kMapLargeBuffers && bytes >= kMapFrom; }

Kokkos::Tools::SpaceHandle host_handle() {
  return Kokkos::Tools::make_space_handle(Kokkos::HostSpace::name());
}

std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};

void add_live(int64_t delta) {
  const int64_t now = g_live_bytes.fetch_add(delta) + delta;
  if (delta <= 0) return;
  int64_t peak = g_peak_bytes.load();
  while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

struct PoolRegistry {
  std::mutex mutex;
  std::vector<WorkspacePool*> pools;
};

// The registry of pools and the caches of freed slot and result mappings:
// process-wide, made together on first use and never destroyed (plain memory
// at exit).
struct HostMemory {
  PoolRegistry registry;
  MappingCache cache{{kSlotCacheBytes, kSlotCacheEntries, kSlotCacheIdle}, &huge_pages::unmap};
  MappingCache results{{kResultCacheBytes, kResultCacheEntries, kResultCacheIdle},
                       &huge_pages::unmap};
};

HostMemory& host_memory();
PoolRegistry& pool_registry() { return host_memory().registry; }
MappingCache& slot_mappings() { return host_memory().cache; }
MappingCache& result_mappings() { return host_memory().results; }

// Fork.  A thread may hold the registry's mutex or a cache's when another
// thread forks: an ending thread frees its pool without the interpreter lock,
// and its large slots into the cache; a result array is freed by whichever
// thread holds the interpreter lock, and the forking thread need not hold it.
// The child's copy of a mutex held at the fork would stay locked for good, and
// its next large slot or result would wait for it forever.  So the forking
// thread takes all three around the fork, in the order every other path takes
// them (the registry's first: the release walks free slots into the cache
// under it; no path holds two caches' mutexes at once), and lets them go in
// the parent and in the child alike.
void lock_for_fork() {
  pool_registry().mutex.lock();
  slot_mappings().lock_for_fork();
  result_mappings().lock_for_fork();
}

void unlock_after_fork() {
  result_mappings().unlock_after_fork();
  slot_mappings().unlock_after_fork();
  pool_registry().mutex.unlock();
}

HostMemory& host_memory() {
  static HostMemory* m = [] {
    if (pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork) != 0)
      throw std::runtime_error("radiredide: pthread_atfork failed");
    return new HostMemory();
  }();
  return *m;
}

// The length of a slot's mapping: whole huge pages from one huge page on,
// whole granules below.  0 when that overflows.
std::size_t mapping_length(std::size_t bytes) {
  if (bytes >= huge_pages::kHugePage) return huge_pages::rounded(bytes);
  return (bytes + kMapGranule - 1) & ~(kMapGranule - 1);
}

// A fresh mapping of len bytes; from one huge page on, aligned to huge pages
// and marked for them.  Every cached mapping of that length or more is such a
// mapping too.  `populate`: a mapping below one huge page gets its pages at
// once (see map_result).
void* map_fresh(std::size_t len, bool populate) {
  if (len >= huge_pages::kHugePage) return huge_pages::map_aligned(len);
  void* p = huge_pages::map(len);
  if (populate) huge_pages::populate(p, len);
  return p;
}

// A mapping of at least `bytes`: a cached one when one fits, else a fresh one
// (after giving every cache back, should the system refuse).  Its length in
// *len; null when the system refuses even then.
void* map_cached(MappingCache& cache, std::size_t bytes, std::size_t* len, bool populate) {
  const std::size_t want = mapping_length(bytes);
  if (want == 0) return nullptr;
  if (void* p = cache.take(want, len)) return p;
  void* p = map_fresh(want, populate);
  if (p == nullptr) {
    return_cached_slots();
    p = map_fresh(want, populate);
  }
  if (p != nullptr) *len = want;
  return p;
}

void* map_slot(std::size_t bytes, std::size_t* len) {
  void* p = map_cached(slot_mappings(), bytes, len, false);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

SlotBuffer::SlotBuffer(std::string label, std::size_t bytes)
    : bytes_(bytes), label_(std::move(label)) {
  if (mapped(bytes)) {
    data_ = static_cast<char*>(map_slot(bytes, &map_len_));
  } else {
    data_ = static_cast<char*>(::operator new(bytes, kSlotAlign, std::nothrow));
    if (data_ == nullptr) throw std::bad_alloc();
    // Not yet touched: a large slot faults in huge pages where the kernel has them.
    huge_pages::advise(data_, bytes);
  }
  if (Kokkos::Tools::profileLibraryLoaded())
    Kokkos::Tools::allocateData(host_handle(), label_, data_, bytes_);
}

SlotBuffer::~SlotBuffer() {
  if (data_ == nullptr) return;
  if (Kokkos::Tools::profileLibraryLoaded())
    Kokkos::Tools::deallocateData(host_handle(), label_, data_, bytes_);
  if (map_len_ != 0)
    slot_mappings().put(data_, map_len_);
  else
    ::operator delete(data_, kSlotAlign);
}

std::size_t cached_slot_bytes() { return slot_mappings().bytes(); }
std::size_t cached_slot_mappings() { return slot_mappings().entries(); }
void return_cached_slots() {
  slot_mappings().flush();
  result_mappings().flush();
}

// Every element of a result is written by the kernel that makes it.  Below
// one huge page its pages are 4 KiB each, and one system call maps them all
// in for about half what faulting them in one at a time costs a thread (a
// MiB: 0.2 against 0.4 ms here).  A team that faults them in at once contends
// in the kernel (eight threads spent 1.3 ms of CPU time on that MiB), and its
// launch would tell the launch policy more about the faults than about the
// kernel.  Huge pages fault once per 2 MiB, and a team zeroes them in
// parallel far faster than one thread (32 MiB: 0.6 against 3 ms): their
// pages are left to the kernel's writes.
void* map_result(std::size_t bytes, std::size_t* len) {
  return map_cached(result_mappings(), bytes, len, true);
}
void unmap_result(void* p, std::size_t len) { result_mappings().put(p, len); }
std::size_t cached_result_bytes() { return result_mappings().bytes(); }
std::size_t cached_result_mappings() { return result_mappings().entries(); }

uint64_t workspace_live_bytes() { return static_cast<uint64_t>(g_live_bytes.load()); }
uint64_t workspace_peak_bytes() { return static_cast<uint64_t>(g_peak_bytes.load()); }

WorkspacePool::WorkspacePool() {
  auto& r = pool_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pools.push_back(this);
}

WorkspacePool::~WorkspacePool() {
  {
    auto& r = pool_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = std::find(r.pools.begin(), r.pools.end(), this);
    if (it != r.pools.end()) r.pools.erase(it);
  }
  erase_if(false);
}

void* WorkspacePool::acquire_bytes(const char* name, uint64_t count, uint64_t elem_size,
                                   SlotKind kind) {
  uint64_t need = 0;
  if (__builtin_mul_overflow(count, elem_size, &need) ||
      need > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw std::runtime_error(std::string("workspace slot '") + name +
                             "': requested size overflows (" + std::to_string(count) +
                             " elements of " + std::to_string(elem_size) + " bytes)");
  const std::string_view key(name);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    if (need == 0) return nullptr;  // nothing to hold yet: no slot, no allocation
    it = slots_.emplace(std::string(key), Slot{}).first;
  }
  Slot& s = it->second;
  s.kind = kind;
  if (s.capacity >= need) return s.buf.data();

  require_kokkos();
  // Free the old buffer before the new one exists: growth never holds both.
  const int64_t old = static_cast<int64_t>(s.capacity);
  s.buf = SlotBuffer();
  s.capacity = 0;
  if (old) add_live(-old);
  s.buf = SlotBuffer(std::string("ws:") + name, static_cast<std::size_t>(need));
  s.capacity = need;
  add_live(static_cast<int64_t>(need));
  ++grows_;
  return s.buf.data();
}

void WorkspacePool::erase_if(bool scratch_only) {
  int64_t freed = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (scratch_only && it->second.kind == SlotKind::config) {
      ++it;
      continue;
    }
    freed += static_cast<int64_t>(it->second.capacity);
    it = slots_.erase(it);
  }
  if (freed) add_live(-freed);
}

void WorkspacePool::release() {
  erase_if(true);
  return_cached_slots();
}
void WorkspacePool::release_all() {
  erase_if(false);
  return_cached_slots();
}

uint64_t WorkspacePool::bytes() const {
  uint64_t n = 0;
  for (const auto& kv : slots_) n += kv.second.capacity;
  return n;
}

namespace {

thread_local WorkspacePool* t_pool = nullptr;

// Destroyed when its thread ends (the main thread's at process exit): the pool
// leaves the registry, then frees its buffers.  A pool emptied by
// finalize_kokkos holds no buffers and frees nothing.
struct ThreadPoolOwner {
  ~ThreadPoolOwner() {
    WorkspacePool* pool = t_pool;
    t_pool = nullptr;  // never a dangling pool, even for a call later in the thread's exit
    delete pool;
  }
};

[[gnu::noinline]] WorkspacePool* new_thread_pool() {
  thread_local ThreadPoolOwner owner;  // arms the thread-exit action once per thread
  (void)owner;
  t_pool = new WorkspacePool();  // registered by its constructor
  return t_pool;
}

}  // namespace

WorkspacePool& thread_workspace() { return t_pool ? *t_pool : *new_thread_pool(); }

std::size_t registered_pool_count() {
  auto& r = pool_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.pools.size();
}

void release_all_pools_scratch() {
  {
    auto& r = pool_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (WorkspacePool* p : r.pools) p->release();
  }
  return_cached_slots();  // also the mappings of pools destroyed earlier
}

void release_all_pools_completely() {
  {
    auto& r = pool_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (WorkspacePool* p : r.pools) p->release_all();
  }
  return_cached_slots();  // also the mappings of pools destroyed earlier
}

// ---------------------------------------------------------------- evaluator registry
namespace {
struct DeviceStateRegistry {
  std::vector<DeviceStateEntry> entries;
  std::size_t prune_at = 64;
};
DeviceStateRegistry& device_state_registry() {
  static DeviceStateRegistry* r = new DeviceStateRegistry();
  return *r;
}
}  // namespace

void register_device_state(std::weak_ptr<bool> alive, std::function<void()> release) {
  auto& r = device_state_registry();
  if (r.entries.size() >= r.prune_at) {
    std::erase_if(r.entries, [](const DeviceStateEntry& e) { return e.alive.expired(); });
    r.prune_at = std::max<std::size_t>(64, 2 * r.entries.size());
  }
  r.entries.push_back(DeviceStateEntry{std::move(alive), std::move(release)});
}

void release_device_states() {
  auto& r = device_state_registry();
  const std::size_t n = r.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto flag = r.entries[i].alive.lock()) {
      if (*flag && r.entries[i].release) r.entries[i].release();
    }
  }
  r.entries.clear();
  r.prune_at = 64;
}

std::size_t device_state_entries() { return device_state_registry().entries.size(); }

}  // namespace radiredide
