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
// A launch runs on the team only where the team is predicted to finish first;
// otherwise on the calling thread alone (common/launch_policy.hpp says how
// that is decided and learnt).  Either way it is one Kokkos launch under the
// kernel's label (tools and the residency counters see the same launches),
// every item runs exactly once with the same body, and no item's result
// depends on which thread ran it or when, so the bits do not change.  A launch
// on the calling thread alone runs the range as given, inside a parallel
// region of one thread (Kokkos then runs it there, in order).  A team of one
// (Kokkos::Serial, a process with one thread, a launch made inside a parallel
// region) runs the range as given.
#include "common/kokkos_compat.hpp"
#include "common/launch_policy.hpp"
#include "common/team_slots.hpp"

#include <Kokkos_Core.hpp>

#if defined(KOKKOS_ENABLE_OPENMP)
#include <omp.h>
#endif
#include <time.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>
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
  int64_t work_ns = 0;  // CPU time its thread spent on items, written by that thread
};

inline int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The team's body: thread t runs its own home, then what is left of the
// others'.
template <class F, class Index>
struct SharedRange {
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

  void operator()(const int64_t t) const {
    const int64_t start = thread_cpu_ns();
    for (int64_t k = 0; k < team; ++k) run_home(homes[(t + k) % team]);
    homes[t].work_ns = thread_cpu_ns() - start;
  }
};

// When the calling thread's latest team launch ended (steady clock, ns).
inline thread_local int64_t last_team_end_ns = 0;

// What one launch site (the kernel's type and policy) has learnt of its work.
template <class Policy, class F>
launch_policy::SiteWork& site_work() {
  static launch_policy::SiteWork* work = new launch_policy::SiteWork;  // plain memory at exit
  return *work;
}

// Whether a launch made inside a parallel region of one thread runs there.
// Kokkos 4 and later open a nested team instead when nested parallelism is on.
inline bool runs_inside_region() {
#if KOKKOS_VERSION >= 40000 && defined(KOKKOS_ENABLE_OPENMP)
  return omp_get_max_active_levels() <= 1;
#else
  return true;
#endif
}

// The policy as given, on the calling thread, as Kokkos runs a launch made
// inside a parallel region.
template <class Policy, class F>
void run_alone(const char* label, const Policy& policy, const F& f) {
  std::exception_ptr failed;
#pragma omp parallel num_threads(1)
  {
    try {
      Kokkos::parallel_for(label, policy, f);
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

// The range on the team, each thread starting at its home; returns the CPU
// time the team's threads spent on items.
template <class Space, class Index, class F>
int64_t run_shared(const char* label, const Space& space, int64_t begin, int64_t n, int64_t team,
                   const F& f) {
  std::vector<Home> homes(static_cast<size_t>(team));
  for (int64_t t = 0; t < team; ++t) {
    homes[t].next.store(begin + n * t / team, std::memory_order_relaxed);
    homes[t].end = begin + n * (t + 1) / team;
  }
  const int64_t per_block = n / (team * kBlocksPerHome);
  const SharedRange<F, Index> shared{f, team, per_block > 1 ? per_block : 1, homes.data()};
  Kokkos::parallel_for(
      label, Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(space, 0, team), shared);
  int64_t work = 0;
  for (const Home& h : homes) work += h.work_ns;
  return work;
}

}  // namespace launch_detail

// One Kokkos launch of `f` over `policy` under `label`, on the team or on the
// calling thread alone, whichever is predicted to finish first.
// `item_work`: the work of one item in the site's own units, where it varies
// between launches of the same site (an item that loops over `Nw` samples
// states `Nw`); launches of a site are compared by items times item_work.
template <class Space, class... Traits, class F>
void launch(const char* label, const Kokkos::RangePolicy<Space, Traits...>& policy, const F& f,
            int64_t item_work = 1) {
  namespace D = launch_detail;
  namespace P = launch_policy;
  using Policy = Kokkos::RangePolicy<Space, Traits...>;
  using Index = typename Policy::index_type;
  if constexpr (std::is_same_v<typename Policy::execution_space, Kokkos::Serial>) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  const compat::TeamLease lease;
  const int64_t team = static_cast<int64_t>(policy.space().concurrency());
  if (team <= 1 || !compat::TeamLease::team_here() || !D::runs_inside_region()) {
    Kokkos::parallel_for(label, policy, f);  // inside a region, or a team of one
    return;
  }
  const int64_t begin = static_cast<int64_t>(policy.begin());
  const int64_t n = static_cast<int64_t>(policy.end()) - begin;
  const double units = static_cast<double>(n) * static_cast<double>(item_work > 1 ? item_work : 1);
  P::SiteWork& site = D::site_work<Policy, F>();
  const int64_t now = P::now_ns();
  const int level = P::machine_load().level(now);
  const bool awake = now - D::last_team_end_ns < P::kSpinNs;
  P::Outlook o;
  o.items = n;
  o.team = team;
  o.team_here = n > 1 && team_slots::may_use_team(team);
  site.predict(units, now, &o.alone_ns, &o.team_work_ns);
  o.cost = P::team_costs().get(level, awake, now);
  if (!P::on_team(o)) {
    D::run_alone(label, policy, f);
    const int64_t end = P::now_ns();
    if (n > 1) site.after_alone(units, static_cast<double>(end - now), end);
    return;
  }
  const int64_t t0 = P::now_ns();
  const int64_t work = D::run_shared<Space, Index>(label, policy.space(), begin, n, team, f);
  const int64_t t1 = P::now_ns();
  D::last_team_end_ns = t1;
  site.after_team(units, static_cast<double>(work));
  const double sharing = static_cast<double>(n < team ? n : team);
  P::team_costs().add(level, awake, static_cast<double>(work) / sharing,
                      static_cast<double>(t1 - t0), t1, team);
}

// A multi-dimensional launch runs on the team where the calling thread can
// reach it, else alone; it is not placed by the cost model.
template <class... Traits, class F>
void launch(const char* label, const Kokkos::MDRangePolicy<Traits...>& policy, const F& f) {
  using Space = typename Kokkos::MDRangePolicy<Traits...>::execution_space;
  if constexpr (std::is_same_v<Space, Kokkos::Serial>) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  const compat::TeamLease lease;
  if (compat::TeamLease::team_here() && team_slots::may_use_team(policy.space().concurrency()))
    Kokkos::parallel_for(label, policy, f);
  else
    launch_detail::run_alone(label, policy, f);
}

}  // namespace radiredide
