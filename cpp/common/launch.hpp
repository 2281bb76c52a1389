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

#include <algorithm>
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

// Where a launch goes, as decided before it runs, with what is learnt from
// it afterwards.
struct Placement {
  enum Where {
    kGiven,       // as Kokkos runs the policy: a team of one, inside a region, or nested
    kThisThread,  // as given, on the calling thread: it cannot reach the team
    kAlone,       // the cost model's choice: the calling thread alone
    kTeam,        // the cost model's choice: the team
  } where = kGiven;
  int64_t team = 1;   // threads in the team
  int64_t items = 0;  // the placed policy's items
  int64_t now = 0;    // when it was decided (steady clock, ns)
  int level = 0;      // the machine's load level then
  bool awake = false;
  double units = 0;       // the launch's units of work
  bool time_cpu = false;  // alone: long enough to time its thread's CPU share
  launch_policy::SiteWork* site = nullptr;

  bool one_thread() const { return where == kThisThread || where == kAlone; }
};

// Places a launch of `policy` with items of `item_work` units each.  The
// caller holds a TeamLease.
template <class Policy, class F>
Placement place(const Policy& policy, int64_t item_work) {
  namespace P = launch_policy;
  Placement p;
  p.team = static_cast<int64_t>(policy.space().concurrency());
  if (p.team <= 1 || !runs_inside_region()) return p;
  const int64_t n = static_cast<int64_t>(policy.end()) - static_cast<int64_t>(policy.begin());
  p.items = n;
  if (!compat::TeamLease::team_here()) {
    p.where = Placement::kThisThread;
    return p;
  }
  p.units = static_cast<double>(n) * static_cast<double>(item_work > 1 ? item_work : 1);
  p.site = &site_work<Policy, F>();
  p.now = P::now_ns();
  p.level = P::machine_load().level(p.now);
  p.awake = p.now - last_team_end_ns < P::kSpinNs;
  P::Outlook o;
  o.items = n;
  o.team = p.team;
  o.team_here = n > 1 && team_slots::may_use_team(p.team);
  p.site->predict(p.units, p.now, &o.alone_ns, &o.team_work_ns);
  o.cost = P::team_costs().get(p.level, p.awake, p.now);
  o.alone_share = std::max(P::alone_share().get(p.level, p.now), P::machine_load().least_share());
  p.where = P::on_team(o) ? Placement::kTeam : Placement::kAlone;
  p.time_cpu = std::max(o.alone_ns, o.team_work_ns) >= P::kShareMinNs;
  return p;
}

// Runs a placed launch and learns from it.  A launch placed alone may run a
// policy of its own (fewer chunks): it is learnt by the placed one's units.
template <class Policy, class F>
void run_placed(const Placement& p, const char* label, const Policy& policy, const F& f) {
  namespace P = launch_policy;
  using Index = typename Policy::index_type;
  if (p.where == Placement::kGiven || p.where == Placement::kThisThread) {
    Kokkos::parallel_for(label, policy, f);  // inside a region, or a team of one
    return;
  }
  const int64_t begin = static_cast<int64_t>(policy.begin());
  const int64_t n = static_cast<int64_t>(policy.end()) - begin;
  if (p.where == Placement::kAlone) {
    const int64_t cpu = p.time_cpu ? thread_cpu_ns() : 0;
    run_alone(label, policy, f);
    const int64_t end = P::now_ns();
    if (p.items > 1) p.site->after_alone(p.units, static_cast<double>(end - p.now), end);
    if (p.time_cpu)
      P::alone_share().add(p.level, static_cast<double>(thread_cpu_ns() - cpu),
                           static_cast<double>(end - p.now), end);
    return;
  }
  const int64_t t0 = P::now_ns();
  const int64_t work = run_shared<typename Policy::execution_space, Index>(label, policy.space(),
                                                                           begin, n, p.team, f);
  const int64_t t1 = P::now_ns();
  last_team_end_ns = t1;
  p.site->after_team(p.units, static_cast<double>(work));
  const double sharing = static_cast<double>(n < p.team ? n : p.team);
  P::team_costs().add(p.level, p.awake, static_cast<double>(work) / sharing,
                      static_cast<double>(t1 - t0), t1, p.team);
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
  using Policy = Kokkos::RangePolicy<Space, Traits...>;
  if constexpr (std::is_same_v<typename Policy::execution_space, Kokkos::Serial>) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  const compat::TeamLease lease;
  launch_detail::run_placed(launch_detail::place<Policy, F>(policy, item_work), label, policy, f);
}

// A launch whose items are chunks of rows, and whose chunk count follows the
// threads that run it (common/chunking.hpp).  `make(threads)` gives the
// launch for that many threads: a Chunked of its policy, functor and the work
// of one item.  The launch is placed as `launch` places make(team); where it
// runs on the calling thread alone, it runs make(1) instead, the same
// samples in fewer and longer chunks, without the per-chunk work that only a
// team repays.  No result depends on the chunking.  A Kokkos::Serial launch
// keeps the team's chunks, as the twin of the team's launch.
template <class Policy, class F>
struct Chunked {
  Policy policy;
  F f;
  int64_t item_work = 1;
};

template <class Make>
void launch_chunked(const char* label, const Make& make) {
  const auto on_team = make(compat::default_concurrency());
  using Policy = decltype(on_team.policy);
  using F = decltype(on_team.f);
  if constexpr (std::is_same_v<typename Policy::execution_space, Kokkos::Serial>) {
    Kokkos::parallel_for(label, on_team.policy, on_team.f);
    return;
  }
  const compat::TeamLease lease;
  const launch_detail::Placement p = launch_detail::place<Policy, F>(on_team.policy,
                                                                     on_team.item_work);
  if (!p.one_thread()) {
    launch_detail::run_placed(p, label, on_team.policy, on_team.f);
    return;
  }
  const auto alone = make(1);
  launch_detail::run_placed(p, label, alone.policy, alone.f);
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
