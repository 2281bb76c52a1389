/*
 * Keeps freed mappings for reuse under one mutex. take() and put() each advance clock_ and drop
 * idle entries first, then search or append to kept_, with bytes_ tracking the total kept length.
 * Mappings evicted under the lock are gathered in a stack-held Returns and handed to unmap_ by
 * give_back only after the lock is released.
 */
#include "common/mapping_cache.hpp"

#include <stdexcept>

namespace radiredide {

MappingCache::MappingCache(Limits limits, Unmap unmap) : limits_(limits), unmap_(unmap) {
  if (limits.max_entries > kMaxEntries)
    throw std::invalid_argument("MappingCache: max_entries beyond kMaxEntries");
  kept_.reserve(limits.max_entries);  // put() never allocates
}

void* MappingCache::take(std::size_t len, std::size_t* got) {
  Returns out;
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clock_;
    drop_idle(out);
    // The upper bound is twice the request, saturating where doubling would overflow: len 4096
    // accepts lengths 4096 to 8192.
    const std::size_t most = len > SIZE_MAX / 2 ? SIZE_MAX : 2 * len;
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t n = kept_[i].len;
      // Using <= lets a later entry of equal length replace an earlier one, so the most recently
      // kept wins a tie.
      if (n >= len && n <= most && (best == kept_.size() || n <= kept_[best].len)) best = i;
    }
    if (best != kept_.size()) {
      const Entry e = kept_[best];
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      bytes_ -= e.len;
      *got = e.len;
      p = e.p;
    }
  }
  give_back(out);
  return p;
}

void MappingCache::put(void* p, std::size_t len) {
  if (p == nullptr) return;
  Returns out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clock_;
    drop_idle(out);
    // With max_entries of 0 nothing is kept, and an over-long mapping goes straight back.
    if (len > limits_.max_bytes || limits_.max_entries == 0) {
      out.add(Entry{p, len, clock_});
    } else {
      // Oldest entries go first until both limits leave room; len is at most max_bytes here, so
      // emptying kept_ always makes room.
      while (!kept_.empty() &&
             (kept_.size() >= limits_.max_entries || bytes_ + len > limits_.max_bytes))
        drop_oldest(out);
      kept_.push_back(Entry{p, len, clock_});
      bytes_ += len;
    }
  }
  give_back(out);
}

void MappingCache::flush() {
  Returns out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : kept_) out.add(e);
    kept_.clear();
    bytes_ = 0;
  }
  give_back(out);
}

std::size_t MappingCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::size_t MappingCache::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

void MappingCache::give_back(const Returns& out) const {
  for (std::size_t i = 0; i < out.n; ++i) unmap_(out.at[i].p, out.at[i].len);
}

void MappingCache::drop_idle(Returns& out) {
  std::size_t kept = 0;
  for (const Entry& e : kept_) {
    // With a stamp of 10, a clock of 15 and max_idle of 4, the idle gap of 5 drops the entry.
    if (clock_ - e.stamp > limits_.max_idle) {
      out.add(e);
      bytes_ -= e.len;
    } else {
      // Compacts in place, keeping the oldest-first order that drop_oldest relies on.
      kept_[kept++] = e;
    }
  }
  kept_.resize(kept);
}

void MappingCache::drop_oldest(Returns& out) {
  const Entry e = kept_.front();
  kept_.erase(kept_.begin());
  out.add(e);
  bytes_ -= e.len;
}

}  // namespace radiredide
