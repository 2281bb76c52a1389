#include "common/mapping_cache.hpp"

namespace radiredide {

void* MappingCache::take(std::size_t len, std::size_t* got) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++clock_;
  drop_idle();
  const std::size_t most = len > SIZE_MAX / 2 ? SIZE_MAX : 2 * len;
  std::size_t best = kept_.size();
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const std::size_t n = kept_[i].len;
    if (n >= len && n <= most && (best == kept_.size() || n <= kept_[best].len)) best = i;
  }
  if (best == kept_.size()) return nullptr;
  const Entry e = kept_[best];
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
  bytes_ -= e.len;
  *got = e.len;
  return e.p;
}

void MappingCache::put(void* p, std::size_t len) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++clock_;
  drop_idle();
  if (len > limits_.max_bytes || limits_.max_entries == 0) {
    unmap_(p, len);
    return;
  }
  while (!kept_.empty() &&
         (kept_.size() >= limits_.max_entries || bytes_ + len > limits_.max_bytes))
    drop_oldest();
  kept_.push_back(Entry{p, len, clock_});
  bytes_ += len;
}

void MappingCache::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : kept_) unmap_(e.p, e.len);
  kept_.clear();
  bytes_ = 0;
}

std::size_t MappingCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::size_t MappingCache::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

void MappingCache::drop_idle() {
  std::size_t kept = 0;
  for (const Entry& e : kept_) {
    if (clock_ - e.stamp > limits_.max_idle) {
      unmap_(e.p, e.len);
      bytes_ -= e.len;
    } else {
      kept_[kept++] = e;
    }
  }
  kept_.resize(kept);
}

void MappingCache::drop_oldest() {
  const Entry e = kept_.front();
  kept_.erase(kept_.begin());
  unmap_(e.p, e.len);
  bytes_ -= e.len;
}

}  // namespace radiredide
