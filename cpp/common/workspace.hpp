#pragma once
// Workspace pools: named, grow-only scratch buffers that survive between calls,
// one pool per evaluator and one per calling thread (freed when its thread
// ends), all entered in one process-wide registry so that release_workspaces
// and finalize_kokkos can empty them.  Also the registry of live evaluators'
// device state.
#include "common/huge_pages.hpp"

#include <Kokkos_Core.hpp>

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace radiredide {

// Process-wide byte totals of all pools (workspace_bytes / workspace_high_water).
uint64_t workspace_live_bytes();
uint64_t workspace_peak_bytes();

// The bytes of one slot, labelled for Kokkos's tools as a view's would be
// ("ws:<name>", in HostSpace).  A large buffer is a mapping of its own, of
// whole huge pages and aligned to them, so that transparent huge pages apply;
// a small one comes from the C library (which would keep a large one in a
// thread's arena, where no other thread may ever reuse it).  A freed mapping
// goes to a small process-wide cache (see cached_slot_bytes), from which the
// next large slot of any pool and thread is taken without page faults.
// Move-only; frees itself.
class SlotBuffer {
 public:
  SlotBuffer() = default;
  SlotBuffer(std::string label, std::size_t bytes);  // uninitialised; std::bad_alloc on failure
  SlotBuffer(SlotBuffer&& o) noexcept { swap(o); }
  SlotBuffer& operator=(SlotBuffer&& o) noexcept {
    SlotBuffer(std::move(o)).swap(*this);
    return *this;
  }
  ~SlotBuffer();
  char* data() const { return data_; }

 private:
  void swap(SlotBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(bytes_, o.bytes_);
    std::swap(map_len_, o.map_len_);
    std::swap(label_, o.label_);
  }
  char* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t map_len_ = 0;  // the mapping's length; 0 for a buffer of the C library
  std::string label_;
};

class WorkspacePool {
 public:
  // Scratch slots are emptied by release(); configuration slots (an owner's
  // uploaded arrays, taken with acquire_config) survive it and are emptied only
  // by release_all(), so an owner may keep views of them across a release.
  enum class SlotKind : uint8_t { scratch, config };

  WorkspacePool();
  ~WorkspacePool();
  WorkspacePool(const WorkspacePool&) = delete;
  WorkspacePool& operator=(const WorkspacePool&) = delete;

  // Room for at least `count` elements of T in the slot `name`.  The buffer is
  // reused while large enough (contents kept); otherwise the old buffer is
  // freed first and an uninitialised one of exactly count*sizeof(T) bytes,
  // labelled "ws:<name>", replaces it.  count 0 on a new slot gives nullptr.
  template <class T>
  T* acquire(const char* name, uint64_t count) {
    return static_cast<T*>(acquire_bytes(name, count, sizeof(T), SlotKind::scratch));
  }
  template <class T>
  T* acquire_config(const char* name, uint64_t count) {
    return static_cast<T*>(acquire_bytes(name, count, sizeof(T), SlotKind::config));
  }

  // Explicit releases also give the cached mappings back to the system (a
  // release is a request for memory); the destructor's frees go to the cache.
  void release();      // erase every scratch slot
  void release_all();  // erase every slot
  uint64_t bytes() const;
  uint64_t grows() const { return grows_; }

  void* acquire_bytes(const char* name, uint64_t count, uint64_t elem_size, SlotKind kind);

 private:
  struct Slot {
    SlotBuffer buf;
    uint64_t capacity = 0;
    SlotKind kind = SlotKind::scratch;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  void erase_if(bool scratch_only);

  std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> slots_;
  uint64_t grows_ = 0;
};

// The calling thread's pool, created and registered on first use.  When the
// thread ends, the pool leaves the registry and its buffers are freed (no other
// thread could ever use them); while the thread lives, the pool keeps its
// buffers between calls.
WorkspacePool& thread_workspace();

// The number of pools in the registry (evaluators' and living threads').
std::size_t registered_pool_count();

// Apply WorkspacePool::release (scratch only) or release_all to every
// registered pool, holding the registry mutex; the cache of freed slot
// mappings is emptied as well.
void release_all_pools_scratch();
void release_all_pools_completely();

// Slots and results from kMapFrom on get a mapping of their own (see
// SlotBuffer and common/result_memory.hpp).  The C library gives buffers of
// this order back to the system when they are freed (its mmap and heap-trim
// thresholds are a few hundred KiB), so a pool built and freed in every call
// (the one-shot evaluator's) would fault its pages in again in every call; a
// cached mapping is not given back.  Under AddressSanitizer they all come from
// the C library, whose allocations the sanitizer bounds-checks and caps.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLargeBuffers = false;
#else
inline constexpr bool kMapLargeBuffers = huge_pages::kAvailable;
#endif
inline constexpr std::size_t kMapFrom = std::size_t{256} << 10;

// The cache of freed slot mappings: at most kSlotCacheBytes in at most
// kSlotCacheEntries mappings, each given back once kSlotCacheIdle allocations
// and frees of large slots have passed without reusing it.  Its bytes are the
// allocator's, not the pools': workspace_bytes does not count them.
inline constexpr std::size_t kSlotCacheBytes = std::size_t{32} << 20;
inline constexpr std::size_t kSlotCacheEntries = 8;
inline constexpr uint64_t kSlotCacheIdle = 32;
std::size_t cached_slot_bytes();
std::size_t cached_slot_mappings();
// Gives every cached mapping, of slots and of results, back to the system.
void return_cached_slots();

// Mappings for large result arrays (common/result_memory.cpp), cached as the
// slots' are, in a cache of their own: a result array freed by its caller
// leaves its pages mapped for the next result of its size, which then takes
// no page faults.  At most kResultCacheBytes in at most kResultCacheEntries
// mappings, each given back once kResultCacheIdle takes and frees of large
// results have passed without reusing it; the demo's largest batch (64
// waveforms) frees about 150 MiB of results in each pass.
inline constexpr std::size_t kResultCacheBytes = std::size_t{256} << 20;
inline constexpr std::size_t kResultCacheEntries = 32;
inline constexpr uint64_t kResultCacheIdle = 64;
// A mapping of at least `bytes` (whole huge pages from one huge page on), its
// length in *len; null when the system refuses.
void* map_result(std::size_t bytes, std::size_t* len);
// Keeps a mapping from map_result for the next result.
void unmap_result(void* p, std::size_t len);
std::size_t cached_result_bytes();
std::size_t cached_result_mappings();

// ---------------------------------------------------------------- evaluator registry
struct DeviceStateEntry {
  std::weak_ptr<bool> alive;
  std::function<void()> release;
};

// Append one entry per evaluator constructed; expired entries are dropped
// (amortised) so that the registry stays proportional to the live evaluators.
void register_device_state(std::weak_ptr<bool> alive, std::function<void()> release);
// Run the release action of every live evaluator, then empty the registry.
void release_device_states();
std::size_t device_state_entries();

}  // namespace radiredide
