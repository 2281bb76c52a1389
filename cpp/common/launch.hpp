#pragma once
// Launching a kernel over a range of independent work items.
//
// Kokkos cuts a range into one fixed share per thread of the team, so a launch
// ends when the slowest thread has finished its share.  On a machine that is
// not idle, one thread of the team often waits for its CPU (another process
// runs there, or the thread is still waking up), and the whole launch waits
// with it.  `launch` deals the items instead: the team's threads take blocks of
// consecutive items from a shared counter, in ascending order, until none is
// left, so a thread that starts late takes fewer blocks and the others take
// the rest.  It is still one Kokkos launch under the kernel's label (tools and
// the residency counters see the same launches), every item runs exactly once
// with the same body, and no item's result depends on which thread ran it or
// when, so the bits do not change.
//
// A team of one (Kokkos::Serial, a process with one thread, a launch made on
// the calling thread alone inside a parallel region) runs the range as given.
#include <Kokkos_Core.hpp>

#include <atomic>
#include <cstdint>

namespace radiredide {
namespace launch_detail {

// Blocks per thread when there are more items than threads: enough for late
// threads to hand their part to the others, few enough that taking a block
// costs nothing next to running it.
inline constexpr int64_t kBlocksPerThread = 8;

template <class F, class Index>
struct Dealt {
  F f;
  int64_t begin;
  int64_t end;
  int64_t block;
  std::atomic<int64_t>* next;

  void operator()(const int64_t) const {
    for (;;) {
      const int64_t lo = begin + next->fetch_add(block, std::memory_order_relaxed);
      if (lo >= end) return;
      const int64_t hi = end - lo > block ? lo + block : end;
      for (int64_t i = lo; i < hi; ++i) f(static_cast<Index>(i));
    }
  }
};

}  // namespace launch_detail

template <class Space, class... Traits, class F>
void launch(const char* label, const Kokkos::RangePolicy<Space, Traits...>& policy, const F& f) {
  using Index = typename Kokkos::RangePolicy<Space, Traits...>::index_type;
  const int64_t begin = static_cast<int64_t>(policy.begin());
  const int64_t end = static_cast<int64_t>(policy.end());
  const int64_t team = static_cast<int64_t>(policy.space().concurrency());
  if (team <= 1 || end - begin <= 1) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  const int64_t per_block = (end - begin) / (team * launch_detail::kBlocksPerThread);
  std::atomic<int64_t> next{0};
  const launch_detail::Dealt<F, Index> dealt{f, begin, end, per_block > 1 ? per_block : 1, &next};
  Kokkos::parallel_for(label, Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(policy.space(), 0, team),
                       dealt);
}

}  // namespace radiredide
