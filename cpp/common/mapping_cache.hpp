#pragma once
// A small, bounded cache of freed page mappings, kept for reuse by the next
// allocation of a similar size, as the C library keeps freed chunks on its
// free lists.  A mapping handed out again costs no page faults: its pages are
// still there.  What the cache keeps is bounded three ways: the total length,
// the number of mappings, and how long a mapping may go unused (counted in
// the cache's own events, one per take and one per put): a mapping that no
// allocation has wanted for max_idle events is given back.  flush() gives
// everything back.  Thread-safe; a mutex guards every operation, and the
// mappings an operation gives back are given back after it lets the mutex go
// (an unmapper may take as long as it likes, or use the cache itself).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace radiredide {

class MappingCache {
 public:
  struct Limits {
    std::size_t max_bytes;    // total length of the kept mappings
    std::size_t max_entries;  // number of kept mappings, at most kMaxEntries
    uint64_t max_idle;        // events a kept mapping may wait for reuse
  };
  // Gives a mapping back to the system.
  using Unmap = void (*)(void* p, std::size_t len);
  // The most mappings a cache may keep: what an operation gives back is
  // gathered on the stack, never in allocated memory.
  static constexpr std::size_t kMaxEntries = 64;

  // std::invalid_argument when limits.max_entries exceeds kMaxEntries.
  MappingCache(Limits limits, Unmap unmap);
  ~MappingCache() { flush(); }
  MappingCache(const MappingCache&) = delete;
  MappingCache& operator=(const MappingCache&) = delete;

  // A kept mapping of at least len and at most 2 * len bytes, taken out of the
  // cache (the shortest such; the most recently kept among equals), with its
  // length in *got; null when none fits.
  void* take(std::size_t len, std::size_t* got);
  // Keeps p (len bytes) for reuse, giving back the least recently kept
  // mappings beyond the limits; a mapping longer than max_bytes on its own is
  // given back at once.
  void put(void* p, std::size_t len);
  // Gives back every kept mapping.
  void flush();

  std::size_t bytes() const;
  std::size_t entries() const;

  // The mutex, for a fork handler: held across fork() by the forking thread,
  // so that the child's copy of the cache is whole and its mutex free.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

 private:
  struct Entry {
    void* p;
    std::size_t len;
    uint64_t stamp;  // the event at which it was kept
  };
  // Mappings to give back once the mutex is let go: an operation gives back
  // at most every kept mapping and the one it was handed.
  struct Returns {
    Entry at[kMaxEntries + 1];
    std::size_t n = 0;
    void add(const Entry& e) { at[n++] = e; }
  };
  void give_back(const Returns& out) const;  // mutex not held
  void drop_idle(Returns& out);              // mutex held
  void drop_oldest(Returns& out);            // mutex held; kept_ not empty

  mutable std::mutex mutex_;
  std::vector<Entry> kept_;  // in the order kept, oldest first
  std::size_t bytes_ = 0;
  uint64_t clock_ = 0;
  Limits limits_;
  Unmap unmap_;
};

}  // namespace radiredide
