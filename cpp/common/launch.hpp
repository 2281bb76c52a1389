#pragma once
// Launching a kernel over a range of independent work items.
//
// Kokkos cuts a range into one fixed share per thread of the team, so a launch
// ends when the slowest thread has finished its share.  On a machine that is
// not idle, one thread of the team often waits for its CPU (another process
// runs there, or the thread is still waking up), and the whole launch waits
// with it.  `launch` gives each thread the same share, its home, but the
// thread takes its home's items in a few blocks from a counter of the home's
// own; a thread that has finished its home takes blocks from the others'
// homes that are not yet taken.  A thread that starts late thus finds part of
// its home done by the others.  On an idle machine every thread runs its own
// home, with one uncontended atomic per block.
//
// It is still one Kokkos launch under the kernel's label (tools and the
// residency counters see the same launches), every item runs exactly once with
// the same body, and no item's result depends on which thread ran it or when,
// so the bits do not change.  A team of one (Kokkos::Serial, a process with
// one thread, a launch made inside a one-thread parallel region) runs the
// range as given.
#include <Kokkos_Core.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

namespace radiredide {
namespace launch_detail {

// Blocks per home: enough for the others to take over most of a late thread's
// home, few enough that taking a block costs nothing next to running it.
inline constexpr int64_t kBlocksPerHome = 4;

// One thread's home, alone on its cache lines: its counter is written for
// every block taken from it.
struct alignas(128) Home {
  std::atomic<int64_t> next{0};
  int64_t end = 0;
};

template <class F, class Index>
struct Dealt {
  F f;
  int64_t team;
  int64_t block;
  Home* homes;

  void run_home(Home& h) const {
    // A home already taken whole is only read, so the threads that look at
    // it once their own is done leave its line with its owner.
    while (h.next.load(std::memory_order_relaxed) < h.end) {
      const int64_t lo = h.next.fetch_add(block, std::memory_order_relaxed);
      if (lo >= h.end) return;
      const int64_t hi = h.end - lo > block ? lo + block : h.end;
      for (int64_t i = lo; i < hi; ++i) f(static_cast<Index>(i));
    }
  }

  // Thread t runs its own home, then what is left of the others'.
  void operator()(const int64_t t) const {
    for (int64_t k = 0; k < team; ++k) run_home(homes[(t + k) % team]);
  }
};

}  // namespace launch_detail

template <class Space, class... Traits, class F>
void launch(const char* label, const Kokkos::RangePolicy<Space, Traits...>& policy, const F& f) {
  using Index = typename Kokkos::RangePolicy<Space, Traits...>::index_type;
  const int64_t begin = static_cast<int64_t>(policy.begin());
  const int64_t n = static_cast<int64_t>(policy.end()) - begin;
  const int64_t team = static_cast<int64_t>(policy.space().concurrency());
  if (team <= 1 || n <= 1) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  std::vector<launch_detail::Home> homes(static_cast<size_t>(team));
  for (int64_t t = 0; t < team; ++t) {
    homes[t].next.store(begin + n * t / team, std::memory_order_relaxed);
    homes[t].end = begin + n * (t + 1) / team;
  }
  const int64_t per_block = n / (team * launch_detail::kBlocksPerHome);
  const launch_detail::Dealt<F, Index> dealt{f, team, per_block > 1 ? per_block : 1, homes.data()};
  Kokkos::parallel_for(label, Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(policy.space(), 0, team),
                       dealt);
}

}  // namespace radiredide
